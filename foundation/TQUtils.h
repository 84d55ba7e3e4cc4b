#ifndef QUORLIN_FOUNDATION_TQUTILS_H
#define QUORLIN_FOUNDATION_TQUTILS_H

#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Files.h"

// Small stateless helpers shared by the whole library: clock readings,
// number and text conversions, UTF-8/UTF-16, and the file-system calls the
// logger, the path utility and the managers use. Paths are UTF-8. None of
// these throws or logs; every one may be called from any thread.
namespace quorlin {

// Time and numbers

// A uniform draw in [0, n) from the process's one random engine (seeded
// once, not per call); 0 when n <= 0.
int getRandomNumber(int n);
// Milliseconds since 1 January 1970 UTC from the system clock.
long long getCurrentTimeMs();
// int64ToString(getCurrentTimeMs()).
std::string getCurrentTimeMsString();
// Decimal text ("%lld"); every 64-bit value fits.
std::string int64ToString(long long value);
// Decimal text ("%d").
std::string intToString(int value);
// strtoll base 10: leading blanks skipped, optional sign, digits up to the
// first other character; 0 when no digit starts the text; saturates at the
// 64-bit limits.
long long stringToInt64(const std::string& text);
// Local time as "year/month/day hour:minute:second", no zero padding.
std::string getCurrentDateTimeString();

// Text

// A copy with A-Z mapped to a-z; every other byte is unchanged, whatever
// the process locale.
std::string toLowerCase(const std::string& text);
// Splits at every character of `delimiters`, keeping empty pieces. An empty
// text leaves `out` untouched; otherwise `out` is replaced. With no
// delimiters the whole text is the one piece.
void splitString(const std::string& text, const std::string& delimiters,
                 std::vector<std::string>& out);
// A copy without leading and trailing " \t\n\r\v".
std::string trimString(const std::string& text);
// True for a non-empty name of ASCII letters, digits, "_", "-" and ".".
bool isValidUserName(const std::string& name);
// The user part of a JID text: after the first `appKey` and the one
// character joining it (when the key occurs), up to the first "@". An empty
// jid gives ""; an empty appKey gives jid unchanged.
std::string getUserNameFromJid(const std::string& jid, const std::string& appKey);

// UTF-8 <-> UTF-16. Ill-formed input never fails: each bad part becomes
// U+FFFD (see platform/Text.h).

// Returns 0 and leaves `out` unchanged for an empty text; otherwise fills
// `out` and returns its length in UTF-16 units.
int utf8ToWide(const std::string& text, std::u16string& out);
// Fills `out` and returns its length in bytes plus one (a terminator is
// counted, as callers of the wide-character API expect); 1 for an empty text.
int wideToUtf8(const std::u16string& text, std::string& out);

// Paths and files. "/" and "\\" both separate where a path is taken apart.

// The text after the last separator; the whole path when there is none.
std::string getFileName(const std::string& path);
// The text before the last separator; "" when there is none.
std::string getDirectoryPath(const std::string& path);
// True when anything is at the path, directories included.
bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);
// Size of a regular file; 0 for an empty path, a missing path or a
// directory. A file of 2 GiB or more reports INT_MAX instead of wrapping
// (platform/Files.h has the 64-bit size).
int getFileSize(const std::string& path);
// False when `from` does not exist; otherwise rename(2), which replaces an
// existing `to`.
bool renameFile(const std::string& from, const std::string& to);
// Removes a file, or a directory with everything below it. Links are
// removed themselves, never followed. False when nothing is there or a
// step fails (what was removed before stays removed).
bool removePath(const std::string& path);
// Creates the one directory `path` when nothing is there yet; the parent
// must exist. Failures are ignored.
void makeDirectory(const std::string& path, platform::FileMode mode = platform::kDefaultDirectoryMode);

// String and number conversions through a string stream, default format, in
// the classic locale: stored and sent texts must not change with the locale
// an application sets.

template <class T>
std::string toString(const T& value) {
    std::stringstream stream;
    stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
}

// Reads one value from the start of the text (leading blanks skipped,
// reading stops at the first character that cannot belong to it). A text
// that does not start with a value gives T{} (0 for numbers).
template <class T>
T fromString(const std::string& text) {
    std::stringstream stream(text);
    stream.imbue(std::locale::classic());
    T value{};
    stream >> value;
    return value;
}

}  // namespace quorlin

#endif

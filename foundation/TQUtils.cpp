/*
 * Small stateless helpers over the platform layer: numbers as text, the clock, splitting and
 * trimming strings, names from JIDs, UTF-8 and UTF-16 conversion, and file paths.
 */
#include "foundation/TQUtils.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/Files.h"
#include "platform/Random.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace quorlin {

namespace {

// Both slash kinds separate paths, so getFileName and getDirectoryPath cut at whichever one comes
// last.
const char* const kSeparators = "/\\";

}  // namespace

int getRandomNumber(int n) { return platform::randomBelow(n); }

long long getCurrentTimeMs() { return platform::currentTimeMs(); }

std::string getCurrentTimeMsString() { return int64ToString(getCurrentTimeMs()); }

std::string int64ToString(long long value) {
    // 21 bytes hold the longest 64-bit value, "-9223372036854775808" (20 characters), plus the
    // terminator.
    char buffer[21] = {};
    std::snprintf(buffer, sizeof buffer, "%lld", value);
    return buffer;
}

std::string intToString(int value) {
    // 15 bytes cover the 11 characters of a 32-bit INT_MIN with room to spare.
    char buffer[15] = {};
    std::snprintf(buffer, sizeof buffer, "%d", value);
    return buffer;
}

// Base 10; text without leading digits gives 0, and strtoll clamps out-of-range values to
// LLONG_MIN or LLONG_MAX.
long long stringToInt64(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

std::string getCurrentDateTimeString() {
    const platform::LocalTime t = platform::localTimeNow();
    char buffer[64] = {};
    // Fields are not zero-padded: five past nine and three seconds comes out as 9:5:3.
    std::snprintf(buffer, sizeof buffer, "%d/%d/%d %d:%d:%d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return buffer;
}

std::string toLowerCase(const std::string& text) {
    std::string out(text);
    // ASCII only; every other byte, including those of UTF-8 sequences, is left as it is.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void splitString(const std::string& text, const std::string& delimiters,
                 std::vector<std::string>& out) {
    // Empty text returns before out is cleared, so out keeps what it held; any other text replaces
    // it.
    if (text.empty()) return;
    out.clear();
    if (delimiters.empty()) {
        out.push_back(text);
        return;
    }
    std::size_t start = 0;
    // Each delimiter ends a field, so "a,,b" split on "," gives "a", "", "b", and a trailing
    // delimiter adds a final empty field.
    for (std::size_t pos = text.find_first_of(delimiters); pos != std::string::npos;
         pos = text.find_first_of(delimiters, start)) {
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    out.push_back(text.substr(start));
}

std::string trimString(const std::string& text) {
    static const char* const kBlanks = " \t\n\r\v";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::string();
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

bool isValidUserName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string getUserNameFromJid(const std::string& jid, const std::string& appKey) {
    if (jid.empty()) return std::string();
    if (appKey.empty()) return jid;
    std::size_t start = 0;
    const std::size_t keyAt = jid.find(appKey);
    // Skip the key and the "_" joining it to the name; a JID that is only
    // the key has no name at all.
    if (keyAt != std::string::npos) start = std::min(keyAt + appKey.size() + 1, jid.size());
    // For "key_alice@host" with appKey "key", start is 4 and '@' is at 9, giving "alice"; without
    // the key, start stays 0.
    const std::size_t at = jid.find('@', start);
    return jid.substr(start, at == std::string::npos ? std::string::npos : at - start);
}

int utf8ToWide(const std::string& text, std::u16string& out) {
    if (text.empty()) return 0;
    // Returns the count of UTF-16 code units; empty text returns 0 and leaves out untouched.
    out = platform::utf8ToUtf16(text);
    return static_cast<int>(out.size());
}

int wideToUtf8(const std::u16string& text, std::string& out) {
    out = platform::utf16ToUtf8(text);
    // Unlike utf8ToWide, the count includes one for a terminator, so empty input gives 1.
    return static_cast<int>(out.size()) + 1;
}

std::string getFileName(const std::string& path) {
    const std::size_t pos = path.find_last_of(kSeparators);
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string getDirectoryPath(const std::string& path) {
    const std::size_t pos = path.find_last_of(kSeparators);
    return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

bool fileExists(const std::string& path) { return platform::pathExists(path); }

bool isDirectory(const std::string& path) { return platform::isDirectory(path); }

int getFileSize(const std::string& path) {
    const std::int64_t size = platform::fileSize(path);
    // A negative size from the platform gives 0; sizes above INT_MAX are clamped to it.
    if (size < 0) return 0;
    return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

bool renameFile(const std::string& from, const std::string& to) {
    return fileExists(from) && platform::renamePath(from, to);
}

bool removePath(const std::string& path) { return platform::removeTree(path); }

void makeDirectory(const std::string& path, platform::FileMode mode) {
    // Does nothing when anything already exists at path, even a plain file.
    if (!fileExists(path)) platform::createDirectory(path, mode);
}

}  // namespace quorlin

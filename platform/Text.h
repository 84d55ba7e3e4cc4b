#ifndef QUORLIN_PLATFORM_TEXT_H
#define QUORLIN_PLATFORM_TEXT_H

#include <string>

// UTF-8 <-> UTF-16 conversion (wchar_t is 32-bit here, so UTF-16 text is a
// std::u16string). Any input converts: every ill-formed part becomes
// U+FFFD, the replacement character, so a bad byte never stops or crashes
// a conversion.
namespace quorlin::platform {

// Decodes UTF-8. Overlong forms, encoded surrogates, values past U+10FFFF,
// stray continuation bytes and truncated sequences are ill-formed; each
// maximal ill-formed part (the longest prefix of a valid sequence, or one
// byte) becomes one U+FFFD. A NUL byte is an ordinary character.
std::u16string utf8ToUtf16(const std::string& text);

// Encodes UTF-16 as UTF-8. A surrogate pair becomes one 4-byte character;
// an unpaired surrogate becomes U+FFFD ("\xEF\xBF\xBD").
std::string utf16ToUtf8(const std::u16string& text);

}  // namespace quorlin::platform

#endif

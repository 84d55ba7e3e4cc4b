/*
 * Converts between raw bytes and space-separated hex text, so golden frames can be written and
 * compared as readable bytes.
 */
#ifndef QUORLIN_TEST_PROTOCOL_HEX_H
#define QUORLIN_TEST_PROTOCOL_HEX_H

#include <cstdio>
#include <sstream>
#include <string>

namespace quorlin::test {

// "08 00 40 01" <-> bytes, so golden frames read like the wire.
inline std::string unhex(const std::string& text) {
    std::istringstream in(text);
    std::string bytes;
    // Each whitespace-separated token is parsed as hex and becomes one byte, so "08 00 40 01"
    // yields four bytes; parsing stops at the end or at the first non-hex token.
    unsigned value = 0;
    while (in >> std::hex >> value) bytes.push_back(static_cast<char>(value));
    return bytes;
}

inline std::string hex(const std::string& bytes) {
    std::string text;
    char byte[4];
    for (unsigned char c : bytes) {
        // Each byte takes a space and two uppercase digits, plus the terminating NUL, which is why
        // the buffer holds four chars. The first byte gets no leading space, so the result reads
        // "08 00 40 01".
        std::snprintf(byte, sizeof(byte), text.empty() ? "%02X" : " %02X", c);
        text += byte;
    }
    return text;
}

} // namespace quorlin::test

#endif

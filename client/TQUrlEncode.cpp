#include "client/TQUrlEncode.h"

namespace quorlin {

std::string urlEncode(const std::string& text) {
    // Alone, "." and ".." would be dot segments: resolved away (libcurl does
    // it before sending), they make the request name another resource.
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' ||
                                byte == '~';
        if (unreserved) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

}  // namespace quorlin

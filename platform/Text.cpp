/*
 * Converts between UTF-8 and UTF-16 without ever failing: malformed input becomes U+FFFD. Decoding
 * asks classify how many continuation bytes a lead announces and which range the first one may
 * take. appendUtf16 and appendUtf8 then write each code point, turning one above U+FFFF into a
 * surrogate pair or four bytes.
 */
#include "platform/Text.h"

#include <cstddef>

namespace quorlin::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// For example, U+1F600 less 0x10000 is 0xF600; its high ten bits 0x3D give D83D and its low ten
// bits 0x200 give DE00.
void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// For example, U+20AC falls in the three-byte branch and is written E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// What a lead byte announces: how many continuation bytes follow, the
// payload bits it carries, and the range its first continuation byte must
// fall in (which rules out overlong forms, surrogates and values past
// U+10FFFF). `trailing` < 0 marks a byte that cannot start a sequence.
struct Lead {
    int trailing;
    char32_t bits;
    unsigned char low;
    unsigned char high;
};

// C0, C1 and F5 to FF never lead. E0 and F0 raise the first continuation's lower bound, ED caps it
// at 9F, and F4 caps it at 8F.
Lead classify(unsigned char b) {
    if (b < 0x80) return {0, b, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {1, char32_t(b & 0x1F), 0x80, 0xBF};
    if (b == 0xE0) return {2, char32_t(b & 0x0F), 0xA0, 0xBF};
    if (b == 0xED) return {2, char32_t(b & 0x0F), 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {2, char32_t(b & 0x0F), 0x80, 0xBF};
    if (b == 0xF0) return {3, char32_t(b & 0x07), 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {3, char32_t(b & 0x07), 0x80, 0xBF};
    if (b == 0xF4) return {3, char32_t(b & 0x07), 0x80, 0x8F};
    return {-1, 0, 0, 0};
}

}  // namespace

std::u16string utf8ToUtf16(const std::string& text) {
    std::u16string out;
    // Each input byte yields at most one UTF-16 unit, and four bytes yield only two, so the input
    // size bounds the output.
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const Lead lead = classify(static_cast<unsigned char>(text[i]));
        ++i;
        if (lead.trailing < 0) {
            appendUtf16(out, kReplacement);
            continue;
        }
        // For example, E2 82 at the end of the text runs out of bytes and yields one U+FFFD. E0 9F
        // yields two: 9F fails E0's range and is then read as a byte that cannot lead.
        char32_t cp = lead.bits;
        bool complete = true;
        for (int k = 0; k < lead.trailing; ++k) {
            // Only the first continuation byte has a narrowed range; later ones may be anything
            // from 80 to BF.
            const unsigned char low = k == 0 ? lead.low : 0x80;
            const unsigned char high = k == 0 ? lead.high : 0xBF;
            if (i >= n) {
                complete = false;
                break;
            }
            const auto b = static_cast<unsigned char>(text[i]);
            if (b < low || b > high) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (b & 0x3F);
            ++i;
        }
        // An incomplete sequence is replaced as a whole; the byte that broke
        // it is read again as the start of what follows.
        appendUtf16(out, complete ? cp : kReplacement);
    }
    return out;
}

std::string utf16ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size() * 3);
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // A high surrogate not followed by a low one, or a low one on its own, is written as
            // U+FFFD.
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace quorlin::platform

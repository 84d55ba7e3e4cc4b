/*
 * Checks conversion between UTF-8 and UTF-16 in both directions: well-formed text of each sequence
 * length converts both ways unchanged, ill-formed UTF-8 turns into U+FFFD, and so do unpaired
 * UTF-16 surrogates. Each table row pairs a label with both encodings, and the label is printed
 * when a check fails.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <string>

using quorlin::platform::utf16ToUtf8;
using quorlin::platform::utf8ToUtf16;

namespace {

// std::string and std::u16string keep embedded NULs, which plain C strings would cut off.
struct Utf8Case {
    const char* label;
    std::string utf8;
    std::u16string utf16;
};

// Well-formed text of every sequence length converts both ways unchanged.
TEST(TextTest, WellFormedTextRoundTrips) {
    // The rows cover one- to four-byte sequences, the last code point of the BMP, and the highest
    // code point, which needs a surrogate pair in UTF-16.
    const Utf8Case cases[] = {
        {"empty", "", u""},
        {"ascii", "tom_1.x-y", u"tom_1.x-y"},
        {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"two bytes", "h\xC3\xA9llo", u"h\u00E9llo"},
        {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
        {"last BMP", "\xEF\xBF\xBF", u"\uFFFF"},
        {"surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"highest", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", u"a\u00E9\u20AC\xD83D\xDE00z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << c.label;
        EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8) << c.label;
    }
}

// Each maximal ill-formed part becomes one U+FFFD; what follows it is
// decoded normally.
TEST(TextTest, IllFormedUtf8BecomesReplacementCharacters) {
    // The number of U+FFFD follows the maximal-subpart rule. A valid but truncated prefix yields
    // one, as with the 3-byte lead followed by 'x'. An overlong form, an encoded surrogate or a
    // value past U+10FFFF yields one per byte, because none of its bytes starts a valid sequence.
    const Utf8Case cases[] = {
        {"invalid byte", "a\xFF" "b", u"a\uFFFD" "b"},
        {"stray continuation", "\x80", u"\uFFFD"},
        {"truncated at end", "a\xC3", u"a\uFFFD"},
        {"truncated 3-byte before ascii", "\xE2\x82x", u"\uFFFDx"},
        {"truncated 4-byte", "\xF0\x9F\x98", u"\uFFFD"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong 3-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"lead then valid lead", "\xC3\xC3\xA9", u"\uFFFD\u00E9"},
    };
    // Only the UTF-8 to UTF-16 direction is checked here, since the replaced text cannot convert
    // back to the same bytes.
    for (const auto& c : cases) EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << c.label;
}

TEST(TextTest, UnpairedSurrogatesBecomeReplacementCharacters) {
    // fffd holds the three-byte UTF-8 form of U+FFFD that each unpaired surrogate becomes.
    const std::string fffd = "\xEF\xBF\xBD";
    // A high surrogate followed by anything but a low one is unpaired. With two highs in a row,
    // the first is replaced and the second pairs with the following low to give one four-byte
    // sequence.
    const Utf8Case cases[] = {
        {"lone high at end", "a" + fffd, u"a\xD800"},
        {"lone low", fffd + "a", u"\xDC00" "a"},
        {"high then ascii", fffd + "a", u"\xD83D" "a"},
        {"reversed pair", fffd + fffd, u"\xDE00\xD83D"},
        {"two highs then low", fffd + "\xF0\x9F\x98\x80", u"\xD83D\xD83D\xDE00"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8) << c.label;
}

}  // namespace

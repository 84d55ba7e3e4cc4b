/*
 * Unit tests for the TQUtils text, number, clock, path, file and random helpers. Most tests run a
 * table of inputs through one helper and compare the result. The file tests build their files and
 * links inside a TempDir, so the checks only touch paths under it.
 */
#include "foundation/TQUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <cstdio>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "fixtures/TempDir.h"
#include "platform/Random.h"

using namespace quorlin;
using quorlin::test::TempDir;

namespace {

using Pieces = std::vector<std::string>;

TEST(UtilsTest, SplitString) {
    struct Case {
        std::string text, delimiters;
        Pieces expected;
    } cases[] = {
        {"a;b", ",;", {"a", "b"}},
        {"a,,b,", ",", {"a", "", "b", ""}},
        {",", ",", {"", ""}},
        {"abc", ",", {"abc"}},
        {"a,b", "", {"a,b"}},
    };
    for (const auto& c : cases) {
        // The output starts as {"old"} to show that splitString replaces the vector's contents
        // rather than appending. Each delimiter splits on its own, so "a,,b," keeps the empty
        // pieces between and after commas.
        Pieces out{"old"};
        splitString(c.text, c.delimiters, out);
        EXPECT_EQ(out, c.expected) << c.text << " at " << c.delimiters;
    }
    // Empty text is the one case that leaves the vector as it was, instead of producing a single
    // empty piece.
    Pieces kept{"old"};
    splitString("", ",", kept);
    EXPECT_EQ(kept, Pieces{"old"});
}

TEST(UtilsTest, TextOperations) {
    EXPECT_EQ(trimString(" \tab c\r\n"), "ab c");
    EXPECT_EQ(trimString("\v\v\v"), "");
    EXPECT_EQ(trimString("x"), "x");
    // Only ASCII letters are lowered; the multibyte UTF-8 sequence passes through byte for byte.
    EXPECT_EQ(toLowerCase("Tom_ABC-9.\xC3\x89"), "tom_abc-9.\xC3\x89");
}

TEST(UtilsTest, NumberTexts) {
    // The extremes are where negating INT64_MIN to print its digits would overflow.
    EXPECT_EQ(int64ToString(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(int64ToString(INT64_MAX), "9223372036854775807");
    EXPECT_EQ(intToString(INT_MIN), "-2147483648");
    EXPECT_EQ(intToString(0), "0");

    struct Case {
        std::string text;
        long long expected;
    } cases[] = {
        {"  -42abc", -42},         {"+7", 7},
        {"abc", 0},                {"", 0},
        {"99999999999999999999", INT64_MAX},
        {"-99999999999999999999", INT64_MIN},
        {"-9223372036854775808", INT64_MIN},
    };
    // Leading blanks and a sign are read, parsing stops at the first non-digit, text with no
    // digits gives 0, and out-of-range values clamp to INT64_MAX or INT64_MIN.
    for (const auto& c : cases) EXPECT_EQ(stringToInt64(c.text), c.expected) << c.text;

    EXPECT_EQ(toString(-42), "-42");
    EXPECT_EQ(toString(static_cast<long long>(INT64_MIN)), "-9223372036854775808");
    // fromString follows the same rules: it stops at "xyz" and gives 0 for "abc".
    EXPECT_EQ(fromString<int>("  17xyz"), 17);
    EXPECT_EQ(fromString<long long>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(fromString<int>("abc"), 0);
}

TEST(UtilsTest, ClockTexts) {
    const std::string stamp = getCurrentDateTimeString();
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    // %n stores how many characters the six fields used, so the next check proves nothing trails
    // the seconds.
    ASSERT_EQ(std::sscanf(stamp.c_str(), "%d/%d/%d %d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &used), 6)
        << stamp;
    EXPECT_EQ(static_cast<std::size_t>(used), stamp.size()) << stamp;
    // Seconds may reach 60 to allow for a leap second.
    EXPECT_TRUE(y >= 2020 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && s <= 60)
        << stamp;
    // Day and month are at least 1, so any "/0" in the text can only be a zero-padded field.
    EXPECT_EQ(stamp.find("/0"), std::string::npos) << stamp;
    // The text timestamp is read between two numeric clock reads, so it must come from the same
    // millisecond clock.
    const long long before = getCurrentTimeMs();
    const long long parsed = stringToInt64(getCurrentTimeMsString());
    EXPECT_GE(parsed, before);
    EXPECT_LE(parsed, getCurrentTimeMs());
}

TEST(UtilsTest, UserNames) {
    const std::string valid[] = {"tom", "Tom_1.x-y", "a", "0"};
    for (const auto& name : valid) EXPECT_TRUE(isValidUserName(name)) << name;
    // The explicit length 3 keeps the NUL inside the string. Spaces, "@", "/", non-ASCII bytes and
    // NUL all make a name invalid.
    const std::string invalid[] = {"", "to m", "tom@x", "t\xC3\xA9", "a/b", std::string("a\0b", 3)};
    for (const auto& name : invalid) EXPECT_FALSE(isValidUserName(name)) << name;

    struct Case {
        std::string jid, appKey, expected;
    } cases[] = {
        {"K_tom@chat.example", "K", "tom"},
        {"tom@chat.example", "K", "tom"},
        {"K_tom", "K", "tom"},
        {"org#app_tom@d/mobile", "org#app", "tom"},
        {"", "K", ""},
        {"K_tom@d", "", "K_tom@d"},
        {"K", "K", ""},
    };
    // The appKey followed by "_" is dropped when it leads the jid, and everything from "@" on is
    // cut. With an empty appKey the jid comes back whole, "@d" included.
    for (const auto& c : cases)
        EXPECT_EQ(getUserNameFromJid(c.jid, c.appKey), c.expected) << c.jid << " / " << c.appKey;
}

TEST(UtilsTest, WideConversionResults) {
    std::u16string wide = u"keep";
    // Empty input returns 0 and leaves the target untouched.
    EXPECT_EQ(utf8ToWide("", wide), 0);
    EXPECT_EQ(wide, u"keep");
    // The result counts UTF-16 units: "a" 1, the two-byte letter 1, the four-byte character 2 (a
    // surrogate pair), and the stray 0xFF byte 1 as U+FFFD, 5 in all.
    EXPECT_EQ(utf8ToWide("a\xC3\xA9\xF0\x9F\x98\x80\xFF", wide), 5);
    EXPECT_EQ(wide, u"a\u00E9\xD83D\xDE00\uFFFD");

    std::string narrow = "old";
    // Unlike the narrowing direction's sibling, this count includes a terminator: 1 + 2 UTF-8
    // bytes + 1 = 4. Empty input returns 1 and clears the target.
    EXPECT_EQ(wideToUtf8(u"a\u00E9", narrow), 4);
    EXPECT_EQ(narrow, "a\xC3\xA9");
    EXPECT_EQ(wideToUtf8(u"", narrow), 1);
    EXPECT_EQ(narrow, "");
}

TEST(UtilsTest, PathParts) {
    struct Case {
        std::string path, name, directory;
    } cases[] = {
        {"a/b\\c/d.txt", "d.txt", "a/b\\c"},
        {"a\\b/c\\d.txt", "d.txt", "a\\b/c"},
        {"file.txt", "file.txt", ""},
        {"/root", "root", ""},
        {"dir/", "", "dir"},
    };
    // Both "/" and "\\" separate parts. A leading separator leaves an empty directory, and a
    // trailing one leaves an empty name.
    for (const auto& c : cases) {
        EXPECT_EQ(getFileName(c.path), c.name) << c.path;
        EXPECT_EQ(getDirectoryPath(c.path), c.directory) << c.path;
    }
}

TEST(UtilsTest, FileQueries) {
    TempDir dir;
    const std::string file = dir.file("f.txt");
    std::ofstream(file) << "12345";
    EXPECT_TRUE(fileExists(file));
    EXPECT_TRUE(fileExists(dir.path()));
    EXPECT_FALSE(fileExists(dir.file("missing")));
    EXPECT_FALSE(fileExists(""));
    EXPECT_FALSE(isDirectory(file));
    EXPECT_TRUE(isDirectory(dir.path()));
    EXPECT_EQ(getFileSize(file), 5);
    // Directories, an empty path and missing files all report size 0.
    EXPECT_EQ(getFileSize(dir.path()), 0);
    EXPECT_EQ(getFileSize(""), 0);
    EXPECT_EQ(getFileSize(dir.file("missing")), 0);

    const std::string big = dir.file("big");
    std::ofstream{big};
    // truncate makes a sparse 3 GiB file, whose size must clamp to INT_MAX. The check is skipped
    // when the filesystem refuses the file.
    if (truncate(big.c_str(), 3LL << 30) == 0) {
        EXPECT_EQ(getFileSize(big), INT_MAX);
    }

    EXPECT_FALSE(renameFile(dir.file("missing"), dir.file("x")));
    EXPECT_TRUE(renameFile(file, dir.file("g.txt")));
    EXPECT_FALSE(fileExists(file));
    EXPECT_EQ(getFileSize(dir.file("g.txt")), 5);

    makeDirectory(dir.file("sub"));
    EXPECT_TRUE(isDirectory(dir.file("sub")));
    // makeDirectory does not create missing parents, so nothing appears under "no".
    makeDirectory(dir.file("no/parent"));
    EXPECT_FALSE(fileExists(dir.file("no")));
}

TEST(UtilsTest, RemovePathRemovesATree) {
    TempDir dir;
    const std::string root = dir.file("root");
    makeDirectory(root);
    makeDirectory(root + "/sub");
    makeDirectory(root + "/sub/empty");
    std::ofstream(root + "/a") << "a";
    std::ofstream(root + "/sub/b") << "b";
    EXPECT_TRUE(removePath(root));
    EXPECT_FALSE(fileExists(root));
    // A second removal of the same path reports false.
    EXPECT_FALSE(removePath(root));

    std::ofstream(dir.file("single")) << "x";
    EXPECT_TRUE(removePath(dir.file("single")));
    EXPECT_FALSE(fileExists(dir.file("single")));
}

// Links inside the tree, and a link given as the path itself, are removed
// as links: their targets outside the tree stay.
TEST(UtilsTest, RemovePathNeverFollowsALink) {
    TempDir dir;
    const std::string outside = dir.file("outside");
    makeDirectory(outside);
    std::ofstream(outside + "/target.txt") << "keep";
    makeDirectory(outside + "/dir");
    std::ofstream(outside + "/dir/inner.txt") << "keep";

    const std::string root = dir.file("root");
    makeDirectory(root);
    makeDirectory(root + "/sub");
    // One link to a file, one to a directory deeper in the tree, and one whose target does not
    // exist.
    ASSERT_EQ(symlink((outside + "/target.txt").c_str(), (root + "/fileLink").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/dir").c_str(), (root + "/sub/dirLink").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/gone").c_str(), (root + "/dangling").c_str()), 0);

    EXPECT_TRUE(removePath(root));
    EXPECT_FALSE(fileExists(root));
    EXPECT_EQ(getFileSize(outside + "/target.txt"), 4);
    EXPECT_EQ(getFileSize(outside + "/dir/inner.txt"), 4);

    const std::string topLink = dir.file("topLink");
    ASSERT_EQ(symlink((outside + "/dir").c_str(), topLink.c_str()), 0);
    // The trailing slash must still remove the link itself, not the directory it points to or that
    // directory's contents.
    EXPECT_TRUE(removePath(topLink + "/"));
    EXPECT_FALSE(fileExists(topLink));
    EXPECT_EQ(getFileSize(outside + "/dir/inner.txt"), 4);
}

TEST(UtilsTest, RandomNumberBoundsAndSpread) {
    // Bounds of 1 or below all yield 0.
    for (int n : {0, -5, INT_MIN, 1}) EXPECT_EQ(getRandomNumber(n), 0) << n;
    // A fixed seed keeps the run repeatable. More than 90 distinct values out of 100 draws over a
    // range of a million shows the generator advances between calls.
    quorlin::platform::seedRandom(2024);
    std::set<int> seen;
    for (int i = 0; i < 100; ++i) {
        const int v = getRandomNumber(1000000);
        ASSERT_TRUE(v >= 0 && v < 1000000) << v;
        seen.insert(v);
    }
    // Draws within the same second differ: no reseeding from the clock.
    EXPECT_GT(seen.size(), 90u);
}

}  // namespace

/*
 * Checks the platform file helpers against a scratch directory from TempDir: which names may stand
 * as one path component, renaming that refuses to overwrite, directory listing with type flags,
 * file sizes beyond the 32-bit range, and whether one path lies lexically inside another. Each
 * test builds its own files through the writeFile and readFile fixtures, so no test depends on
 * another's files.
 */
#include "platform/Files.h"
#include "platform/ContainedFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "fixtures/Files.h"
#include "fixtures/TempDir.h"

namespace pf = quorlin::platform;
using quorlin::test::readFile;
using quorlin::test::TempDir;
using quorlin::test::writeFile;

namespace {

TEST(FilesTest, SafePathComponents) {
    // Refused names include the empty string, the two dot entries, anything holding a forward or
    // back slash, and names with an embedded NUL. The NUL cases are built with an explicit length
    // because a plain literal would end at the NUL.
    const std::string refused[] = {"",  ".",    "..",   "a/b", "/",  "../x", "a\\b", "\\",
                                   "..\\x", std::string("a\0b", 3), std::string(1, '\0')};
    for (const auto& name : refused) EXPECT_FALSE(pf::isSafePathComponent(name)) << name;
    // Dots are refused only as the whole name. Three dots, a leading dot or dots inside a name all
    // pass, and so do non-ASCII bytes.
    const std::string accepted[] = {"tom", "tom.db", "...", ".hidden", "a..b", "conv-1_2", "\xE5\x90\x8D"};
    for (const auto& name : accepted) EXPECT_TRUE(pf::isSafePathComponent(name)) << name;
}

TEST(FilesTest, RenameNoReplaceRefusesAnExistingTarget) {
    TempDir dir;
    writeFile(dir.file("a"), "A");
    writeFile(dir.file("b"), "B");
    // A refused rename must leave both files as they were, which the two reads check.
    EXPECT_FALSE(pf::renameNoReplace(dir.file("a"), dir.file("b")));
    EXPECT_EQ(readFile(dir.file("a")), "A");
    EXPECT_EQ(readFile(dir.file("b")), "B");

    // Renaming to a free name succeeds and moves the content, so the source path no longer exists.
    EXPECT_TRUE(pf::renameNoReplace(dir.file("a"), dir.file("c")));
    EXPECT_FALSE(pf::pathExists(dir.file("a")));
    EXPECT_EQ(readFile(dir.file("c")), "A");
    // A missing source fails as well, and no target is created.
    EXPECT_FALSE(pf::renameNoReplace(dir.file("missing"), dir.file("d")));

    // The plain rename replaces.
    EXPECT_TRUE(pf::renamePath(dir.file("c"), dir.file("b")));
    EXPECT_EQ(readFile(dir.file("b")), "A");
}

TEST(FilesTest, ListDirectoryFlagsOnlyRealFilesAndDirectories) {
    TempDir dir;
    writeFile(dir.file("file"), "x");
    ASSERT_TRUE(pf::createDirectory(dir.file("sub")));
    // The link points at a regular file, so a listing that followed links would flag it as a file;
    // the test expects the link's own type instead.
    ASSERT_EQ(symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);

    std::vector<pf::DirectoryEntry> entries;
    ASSERT_TRUE(pf::listDirectory(dir.path(), entries));
    // The listing order is not relied on, so the entries are sorted by name to fix the indices
    // checked below.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "file");
    EXPECT_TRUE(entries[0].isRegularFile);
    EXPECT_FALSE(entries[0].isDirectory);
    EXPECT_EQ(entries[1].name, "link");
    EXPECT_FALSE(entries[1].isRegularFile);
    EXPECT_FALSE(entries[1].isDirectory);
    EXPECT_EQ(entries[2].name, "sub");
    EXPECT_FALSE(entries[2].isRegularFile);
    EXPECT_TRUE(entries[2].isDirectory);

    // The vector still holds three entries from the previous call, so this also checks that a
    // failed listing clears it.
    EXPECT_FALSE(pf::listDirectory(dir.file("missing"), entries));
    EXPECT_TRUE(entries.empty());
}

TEST(FilesTest, FileSizeDoesNotWrapPastTwoGiB) {
    TempDir dir;
    const std::string big = dir.file("big");
    writeFile(big, "");
    // 3 << 30 is 3221225472 bytes, above the 2147483647 that a signed 32-bit size can hold, so a
    // wrapped result would show up as a negative or wrong size.
    const std::int64_t size = 3LL << 30;
    // truncate grows the empty file sparsely; filesystems that refuse a file this large skip the
    // test rather than fail it.
    if (truncate(big.c_str(), size) != 0) GTEST_SKIP() << "no sparse file of 3 GiB here";
    EXPECT_EQ(pf::fileSize(big), size);
    // A directory reports 0 while a missing path reports -1, so only -1 marks a failure.
    EXPECT_EQ(pf::fileSize(dir.path()), 0);
    EXPECT_EQ(pf::fileSize(dir.file("missing")), -1);
}

TEST(ContainedFilesTest, LexicalContainmentEndsAtASeparator) {
    // The child must extend the parent past a path separator.
    EXPECT_TRUE(pf::isLexicallyInside("/a/bob", "/a/bob/x"));
    // A trailing slash on the parent is accepted, and the ".." inside the child is resolved on the
    // text alone, which leaves /a/bob/x.
    EXPECT_TRUE(pf::isLexicallyInside("/a/bob/", "/a/bob/c/../x"));
    // "bob2" shares the prefix "bob" but the match does not end at a separator, so it is not
    // inside.
    EXPECT_FALSE(pf::isLexicallyInside("/a/bob", "/a/bob2/x"));
    // The parent itself is not inside, nor is anything that normalizes back to it or above it.
    EXPECT_FALSE(pf::isLexicallyInside("/a/bob", "/a/bob"));
    EXPECT_FALSE(pf::isLexicallyInside("/a/bob", "/a/bob/."));
    EXPECT_FALSE(pf::isLexicallyInside("/a/bob", "/a/bob/x/../.."));
    // An empty path on either side is never inside anything.
    EXPECT_FALSE(pf::isLexicallyInside("", "/a/bob/x"));
    EXPECT_FALSE(pf::isLexicallyInside("/a/bob", ""));
    // Relative paths are taken from the working folder.
    const std::string here = std::filesystem::current_path().string();
    // A relative parent is resolved against the current working directory before the comparison.
    EXPECT_TRUE(pf::isLexicallyInside("bob", here + "/bob/x"));
}

}  // namespace

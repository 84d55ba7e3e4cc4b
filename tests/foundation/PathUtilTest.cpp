/*
 * Checks how TQPathUtil picks and creates its folders from a work path and optional configured log
 * and download paths. Defaults sit below the work path and are created on construction. Configured
 * paths are taken as given and made only when an attachment needs them. The database folder is
 * made owner-only when a user database path is first asked for, and names that could leave the
 * tree are refused.
 */
#include "foundation/TQPathUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fixtures/TempDir.h"
#include "foundation/TQUtils.h"
#include "platform/Files.h"

using quorlin::TQPathUtil;
using quorlin::fileExists;
using quorlin::isDirectory;
using quorlin::test::TempDir;

namespace {

// Lists a folder's entries, used to show that nothing was created in it.
std::vector<quorlin::platform::DirectoryEntry> entries(const std::string& path) {
    std::vector<quorlin::platform::DirectoryEntry> out;
    quorlin::platform::listDirectory(path, out);
    return out;
}

TEST(PathUtilTest, DefaultsAreCreatedBelowTheWorkPath) {
    TempDir work;
    TQPathUtil paths(work.path(), "", "");
    EXPECT_EQ(paths.getLogPath(), work.path() + "/quorlinLog");
    EXPECT_EQ(paths.getDownloadPath(), work.path() + "/appdata");
    EXPECT_TRUE(isDirectory(paths.getLogPath()));
    EXPECT_TRUE(isDirectory(paths.getDownloadPath()));
    // The database folder is not made at construction.
    EXPECT_FALSE(fileExists(work.path() + "/quorlinDB"));

    EXPECT_EQ(paths.getUserDatabasePath("tom"), work.path() + "/quorlinDB/tom.db");
    // Only the folder is made; the database file itself is left for whoever opens it.
    EXPECT_FALSE(fileExists(work.path() + "/quorlinDB/tom.db"));
    struct stat st;
    ASSERT_EQ(stat((work.path() + "/quorlinDB").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the owner may read, write or enter the folder (mode 0700).
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(paths.getAttachmentPath("tom", "bob"), work.path() + "/appdata/tom/bob");
    EXPECT_TRUE(isDirectory(work.path() + "/appdata/tom/bob"));
}

TEST(PathUtilTest, ConfiguredPathsAreUsedUnchangedAndNotCreated) {
    TempDir work;
    TempDir elsewhere;
    const std::string log = elsewhere.file("logs");
    const std::string download = elsewhere.file("downloads");
    TQPathUtil paths(work.path(), log, download);
    EXPECT_EQ(paths.getLogPath(), log);
    EXPECT_EQ(paths.getDownloadPath(), download);
    EXPECT_FALSE(fileExists(log));
    EXPECT_FALSE(fileExists(download));
    // With both paths configured, nothing at all is made in the work path at construction.
    EXPECT_TRUE(entries(work.path()).empty());

    // The database folder stays under the work path even when the other two are configured.
    EXPECT_EQ(paths.getDatabasePath(), work.path() + "/quorlinDB");
    EXPECT_EQ(paths.getUserDatabasePath("tom"), work.path() + "/quorlinDB/tom.db");
}

// A configured download folder the application has not made is made by the
// library (with any missing folder above it) when an attachment first needs
// it.
TEST(PathUtilTest, ConfiguredDownloadFolderIsMadeWhenFirstNeeded) {
    TempDir work;
    TempDir elsewhere;
    const std::string download = elsewhere.file("app/downloads");
    TQPathUtil paths(work.path(), "", download);
    EXPECT_FALSE(fileExists(download));
    EXPECT_EQ(paths.getAttachmentPath("tom", "bob"), download + "/tom/bob");
    EXPECT_TRUE(isDirectory(download + "/tom/bob"));
}

TEST(PathUtilTest, EmptyWorkPathMeansTheCurrentDirectory) {
    TempDir work;
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    TQPathUtil paths("", "", "");
    // Checked before going back, since the default folders were made relative to the work folder.
    const bool logMade = isDirectory(work.path() + "/quorlinLog");
    const bool downloadMade = isDirectory(work.path() + "/appdata");
    // Restores the process's working folder before the checks below, so later tests run from where
    // they started.
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(paths.getLogPath(), "./quorlinLog");
    EXPECT_EQ(paths.getDownloadPath(), "./appdata");
    EXPECT_TRUE(logMade);
    EXPECT_TRUE(downloadMade);
}

// Names from the network never leave the tree: a refused one gives "" and
// creates nothing.
TEST(PathUtilTest, UnsafeNamesAreRefused) {
    TempDir work;
    TQPathUtil paths(work.path(), "", "");
    // The last name holds an embedded NUL and is built with an explicit length so it is not cut
    // short there.
    const std::string refused[] = {"", ".", "..", "a/b", "../../etc", "a\\b", std::string("a\0b", 3)};
    for (const auto& name : refused) {
        EXPECT_EQ(paths.getUserDatabasePath(name), "") << name;
        EXPECT_EQ(paths.getAttachmentPath(name, "bob"), "") << name;
        EXPECT_EQ(paths.getAttachmentPath("tom", name), "") << name;
    }
    // Refused names must not have made any folder under the download path.
    EXPECT_TRUE(entries(paths.getDownloadPath()).empty());
    EXPECT_FALSE(fileExists(work.path() + "/quorlinDB"));
}

}  // namespace

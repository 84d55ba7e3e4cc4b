#include "platform/FileLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fixtures/Files.h"
#include "fixtures/ForkedChild.h"
#include "fixtures/TempDir.h"

namespace pf = quorlin::platform;
using quorlin::test::ForkedChild;
using quorlin::test::readFile;
using quorlin::test::TempDir;
using quorlin::test::writeFile;
using Result = pf::FileLock::Result;

namespace {

int modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// One holder at a time, also among objects of one process; the file is
// made with the mode given and stays when the lock goes.
TEST(FileLockTest, OneHolderAtATimeUntilUnlockOrDestruction) {
    TempDir dir;
    const std::string path = dir.file("store.lock");
    const mode_t previous = umask(022);
    auto first = std::make_unique<pf::FileLock>();
    const Result taken = first->lock(path, 0600);
    umask(previous);
    ASSERT_EQ(taken, Result::Locked);
    EXPECT_TRUE(first->isLocked());
    EXPECT_EQ(modeOf(path), 0600);

    pf::FileLock second;
    EXPECT_EQ(second.lock(path, 0600), Result::HeldElsewhere);
    EXPECT_FALSE(second.isLocked());
    // Taking it again first lets go of what the holder has.
    EXPECT_EQ(first->lock(path, 0600), Result::Locked);
    EXPECT_EQ(second.lock(path, 0600), Result::HeldElsewhere);

    first->unlock();
    EXPECT_FALSE(first->isLocked());
    EXPECT_EQ(second.lock(path, 0600), Result::Locked);
    EXPECT_EQ(first->lock(path, 0600), Result::HeldElsewhere);
    second.unlock();
    ASSERT_EQ(first->lock(path, 0600), Result::Locked);
    first.reset();
    EXPECT_EQ(second.lock(path, 0600), Result::Locked);
    EXPECT_TRUE(pf::pathExists(path));
}

// A child forked while the lock is held holds none of it: once the holder
// lets go, the lock is taken again while the child lives, and refused to
// others as before.
TEST(FileLockTest, AForkedChildHoldsNothing) {
    TempDir dir;
    const std::string path = dir.file("store.lock");
    pf::FileLock holder;
    ASSERT_EQ(holder.lock(path, 0600), Result::Locked);
    ForkedChild child;
    ASSERT_TRUE(child.started());

    holder.unlock();
    EXPECT_EQ(holder.lock(path, 0600), Result::Locked);
    pf::FileLock other;
    EXPECT_EQ(other.lock(path, 0600), Result::HeldElsewhere);
    holder.unlock();
    EXPECT_EQ(other.lock(path, 0600), Result::Locked);
    EXPECT_TRUE(child.alive());
}

// What is not a regular file of its own at the path is no lock: nothing is
// held, and a link's target is left as it was.
TEST(FileLockTest, NoLockWhereThereIsNoPlainFile) {
    TempDir dir;
    writeFile(dir.file("target"), "keep");
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const std::string& path : {std::string(), dir.file("missing/store.lock"), dir.path(), dir.file("link"),
                                    dir.file("fifo")}) {
        pf::FileLock lock;
        EXPECT_EQ(lock.lock(path, 0600), Result::Failed) << path;
        EXPECT_FALSE(lock.isLocked()) << path;
    }
    EXPECT_EQ(readFile(dir.file("target")), "keep");
}

}  // namespace

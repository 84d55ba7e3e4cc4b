#include "platform/FileLock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "fixtures/Files.h"
#include "fixtures/ForkedChild.h"
#include "fixtures/TempDir.h"
#include "fixtures/Wait.h"

namespace pf = quorlin::platform;
using quorlin::test::ForkedChild;
using quorlin::test::kWaitLimit;
using quorlin::test::readFile;
using quorlin::test::TempDir;
using quorlin::test::writeFile;
using Result = pf::FileLock::Result;

namespace {

int modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A child forked from the test process that takes and lets go of the lock
// at the parent's word, one step at a time, and answers each: the parent
// orders every step, so neither side waits on time. Unlike ForkedChild it
// runs FileLock in the child, which is sound while the test process has no
// other threads when it forks.
class LockingChild {
public:
    // `inherited` is a lock of the parent; the child works on its own copy.
    LockingChild(const std::string& path, pf::FileLock& inherited) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        mPid = fork();
        if (mPid == 0) {
            close(ends[0]);
            pf::FileLock own;
            char order;
            while (recv(ends[1], &order, 1, 0) == 1) {
                char answer = 0;
                if (order == kTake) {
                    answer = static_cast<char>(own.lock(path, 0600));
                } else if (order == kLetGo) {
                    own.unlock();
                } else if (order == kDropInherited) {
                    inherited.unlock();
                }
                if (send(ends[1], &answer, 1, MSG_NOSIGNAL) != 1) break;
            }
            _exit(0);
        }
        close(ends[1]);
        if (mPid < 0)
            close(ends[0]);
        else
            mEnd = ends[0];
    }
    ~LockingChild() {
        if (mEnd >= 0) close(mEnd);
        if (mPid <= 0) return;
        // A child that did not answer in time may never read its end.
        if (mSilent) kill(mPid, SIGKILL);
        while (waitpid(mPid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    LockingChild(const LockingChild&) = delete;
    LockingChild& operator=(const LockingChild&) = delete;

    bool started() const { return mEnd >= 0; }
    // What the child's own lock got; nothing when the child did not answer.
    std::optional<Result> take() {
        const std::optional<char> answer = ask(kTake);
        if (!answer) return std::nullopt;
        return static_cast<Result>(*answer);
    }
    // Lets go of the child's own lock; false when the child did not answer.
    bool letGo() { return ask(kLetGo).has_value(); }
    // Lets go of the child's copy of the parent's lock.
    bool dropInherited() { return ask(kDropInherited).has_value(); }

private:
    static constexpr char kTake = 't';
    static constexpr char kLetGo = 'g';
    static constexpr char kDropInherited = 'd';

    std::optional<char> ask(char order) {
        if (mEnd < 0 || send(mEnd, &order, 1, MSG_NOSIGNAL) != 1) return std::nullopt;
        pollfd answered{mEnd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&answered, 1, static_cast<int>(kWaitLimit.count()));
        } while (ready < 0 && errno == EINTR);
        char answer;
        if (ready != 1 || recv(mEnd, &answer, 1, 0) != 1) {
            mSilent = true;
            return std::nullopt;
        }
        return answer;
    }

    pid_t mPid = -1;
    int mEnd = -1;
    bool mSilent = false;
};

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

// A child forked while the lock is held takes it once the holder lets go,
// and holds it as any other process would; its copy of the holder's lock
// is none of its own, and letting go of that copy keeps what it holds.
TEST(FileLockTest, AForkedChildTakesTheLockOnceTheHolderLetsGo) {
    TempDir dir;
    const std::string path = dir.file("store.lock");
    pf::FileLock holder;
    ASSERT_EQ(holder.lock(path, 0600), Result::Locked);
    LockingChild child(path, holder);
    ASSERT_TRUE(child.started());

    EXPECT_EQ(child.take(), Result::HeldElsewhere);
    // Closing what its refused try opened let go of nothing of the parent's.
    EXPECT_EQ(child.take(), Result::HeldElsewhere);
    holder.unlock();
    EXPECT_EQ(child.take(), Result::Locked);
    EXPECT_EQ(holder.lock(path, 0600), Result::HeldElsewhere);
    ASSERT_TRUE(child.dropInherited());
    EXPECT_EQ(holder.lock(path, 0600), Result::HeldElsewhere);
    ASSERT_TRUE(child.letGo());
    EXPECT_EQ(holder.lock(path, 0600), Result::Locked);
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

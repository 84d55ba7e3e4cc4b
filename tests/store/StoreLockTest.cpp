#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "TQMessage.h"
#include "fixtures/ConversationBuilder.h"
#include "fixtures/StoreFixture.h"
#include "fixtures/Wait.h"
#include "store/TQDatabase.h"

extern char** environ;

namespace quorlin::test {
namespace {

// The probe program (StoreLockProbe.cpp) as a child process: another
// client of the same user's store.
class Probe {
public:
    Probe(const std::string& work, const std::string& user) {
        int toChild[2];
        int fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipes";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        std::string program = QUORLIN_STORE_LOCK_PROBE;
        char* argv[] = {program.data(), const_cast<char*>(work.c_str()), const_cast<char*>(user.c_str()), nullptr};
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
            ADD_FAILURE() << "cannot start " << program;
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        input = toChild[1];
        output = fromChild[0];
    }

    ~Probe() {
        if (pid > 0) kill();
        if (input >= 0) close(input);
        if (output >= 0) close(output);
    }

    // The probe's answer, "open", "refused" or "failed" (other lines, such
    // as the logger's, are passed over); "" when none came within the limit.
    std::string answer() {
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        std::string line;
        char c = 0;
        pollfd readable{output, POLLIN, 0};
        while (std::chrono::steady_clock::now() < deadline &&
               poll(&readable, 1, static_cast<int>(kWaitLimit.count())) == 1 && read(output, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line == "open" || line == "refused" || line == "failed") return line;
            line.clear();
        }
        return std::string();
    }

    // Ends its hold of the store (its input ends) and waits for it; its
    // exit status.
    int finish() {
        close(input);
        input = -1;
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Ends it as a crash would.
    void kill() {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

using StoreLockTest = StoreTest;
using OpenResult = TQDatabase::OpenResult;

// Two client objects of one user in one work folder: the second is
// refused while the first holds the store, and the first goes on unharmed;
// a close (or a switch to another user) lets it go.
TEST_F(StoreLockTest, OneClientObjectAtATimeHoldsAUsersStore) {
    EXPECT_EQ(fileMode(databaseFile() + ".lock"), 0600);
    TQDatabase second(pathUtil);
    EXPECT_EQ(second.open(kUser), OpenResult::InUse);
    EXPECT_GE(log.count(std::string("TQDatabase::open(): ") + TQDatabase::kStoreInUseText), 1u);
    EXPECT_FALSE(second.saveRosterVersion("v"));
    EXPECT_TRUE(database->saveRosterVersion("v"));
    // The holder opening its user again keeps it.
    EXPECT_EQ(database->open(kUser), OpenResult::Opened);
    // Another user's store is free.
    EXPECT_EQ(second.open("bob"), OpenResult::Opened);

    database->close();
    EXPECT_EQ(second.open(kUser), OpenResult::Opened);
    EXPECT_EQ(database->open(kUser), OpenResult::InUse);
    EXPECT_FALSE(database->saveRosterVersion("v"));
    EXPECT_EQ(second.open("bob"), OpenResult::Opened);
    EXPECT_EQ(database->open(kUser), OpenResult::Opened);
    EXPECT_TRUE(database->saveRosterVersion("v"));
}

// The hold covers other processes, both ways, and ends with the process
// that held it, also when it is killed. A refused client object of the
// holding process leaves the hold whole.
TEST_F(StoreLockTest, AnotherProcessIsRefusedWhileTheStoreIsHeld) {
    {
        TQDatabase second(pathUtil);
        EXPECT_EQ(second.open(kUser), OpenResult::InUse);
    }
    {
        Probe probe(work.path(), kUser);
        EXPECT_EQ(probe.answer(), "refused");
        EXPECT_EQ(probe.finish(), 1);
    }
    database->close();
    {
        Probe probe(work.path(), kUser);
        ASSERT_EQ(probe.answer(), "open");
        EXPECT_EQ(database->open(kUser), OpenResult::InUse);
        EXPECT_EQ(probe.finish(), 0);
    }
    EXPECT_EQ(database->open(kUser), OpenResult::Opened);
    database->close();
    {
        Probe probe(work.path(), kUser);
        ASSERT_EQ(probe.answer(), "open");
        probe.kill();
    }
    EXPECT_EQ(database->open(kUser), OpenResult::Opened);
    EXPECT_TRUE(database->saveRosterVersion("v"));
}

// Short contention from outside the library, such as a backup tool that
// reads the file or holds its write lock while it copies it: a write of the
// store waits it out instead of failing.
TEST_F(StoreLockTest, WriteWaitsOutAShortOutsideHold) {
    for (const char* hold : {"BEGIN; SELECT count(*) FROM message;", "BEGIN IMMEDIATE"}) {
        SCOPED_TRACE(hold);
        RawDatabase outside(databaseFile());
        outside.exec(hold);
        std::thread release([&outside] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            outside.exec("COMMIT");
        });
        MessageSpec spec;
        spec.id = hold;
        const bool stored = database->insertMessage(makeTextMessage(spec, "bob"), false);
        release.join();
        EXPECT_TRUE(stored);
        EXPECT_TRUE(database->messageExists(hold));
    }
}

}  // namespace
}  // namespace quorlin::test

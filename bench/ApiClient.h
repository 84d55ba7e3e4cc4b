#ifndef QUORLIN_BENCH_APICLIENT_H
#define QUORLIN_BENCH_APICLIENT_H

// A user of the exported API, as an application makes one: a TQClient from a
// configuration with work and resource folders of its own, in front of the
// bundled local service (whose server list the process's resolver points
// at while the service lives), with a listener that counts connections.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "TQChatConfigs.h"
#include "TQClient.h"
#include "TQConnectionListener.h"
#include "TQError.h"
#include "fixtures/ClientHarness.h"
#include "fixtures/TempDir.h"
#include "foundation/TQCoreLog.h"

namespace quorlin::bench {

// Points the logger at a folder of the program's own (removed when the
// program ends), writing warnings, which include the protocol's frame
// traces, as an application at log level 2 runs. Called before a client
// exists and after one was deleted: deleting the last client releases the
// logger, and a line logged after that would start a fresh one writing into
// the current folder.
inline void useBenchLog() {
    static test::TempDir* const logs = [] {
        auto* made = new test::TempDir;
        std::atexit([] {
            TQCoreLog::releaseInstance();
            delete logs;
        });
        return made;
    }();
    TQCoreLog::getInstance()->setLogPath(logs->path());
    TQCoreLog::getInstance()->setLogLevel(2);
}

// useBenchLog() for a scope: before the clients of the scope are made and
// after they are gone.
struct QuietLog {
    QuietLog() { useBenchLog(); }
    ~QuietLog() { useBenchLog(); }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;
};

// Counts onConnect calls; a waiter waits for the nth.
class Connections : public TQConnectionListener {
public:
    void onConnect() override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mConnects;
        mChanged.notify_all();
    }
    void onDisconnect(std::shared_ptr<TQError>) override {}

    bool waitForConnects(std::uint64_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] { return mConnects >= n; });
    }
    std::uint64_t connects() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mConnects;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::uint64_t mConnects = 0;
};

class ApiUser {
public:
    explicit ApiUser(std::string name, std::string password = "pw-bench-7r2k")
        : mName(std::move(name)), mPassword(std::move(password)) {
        mConfigs = std::make_shared<TQChatConfigs>(mResources.path(), mWork.path(), test::UserStack::kAppKey, 1);
        mClient.reset(TQClient::create(mConfigs));
        // Warnings only (the protocol's frame traces among them), into the
        // work folder's log, as an application at level 2 runs.
        mConfigs->setLogLevel(TQChatConfigs::LOG_WARN);
        mClient->addConnectionListener(&mConnections);
    }
    ~ApiUser() {
        mClient->logout();
        mClient->removeConnectionListener(&mConnections);
        mClient.reset();
        useBenchLog();
    }
    ApiUser(const ApiUser&) = delete;
    ApiUser& operator=(const ApiUser&) = delete;

    // Logs in and waits until onConnect was heard: the login's code, or -1
    // when it answered 0 but no connection was heard.
    int login() {
        const std::uint64_t before = mConnections.connects();
        const std::shared_ptr<TQError> error = mClient->login(mName, mPassword);
        const int code = error ? error->mErrorCode : TQError::GENERAL_ERROR;
        if (code != TQError::NO_ERROR) return code;
        return mConnections.waitForConnects(before + 1) ? 0 : -1;
    }
    void logout() { mClient->logout(); }

    TQClient& client() { return *mClient; }
    Connections& connections() { return mConnections; }
    const std::string& name() const { return mName; }
    const std::string& workPath() const { return mWork.path(); }
    // The user's database file, as the library names it.
    std::string databaseFile() const { return mWork.path() + "/quorlinDB/" + mName + ".db"; }

private:
    const std::string mName;
    const std::string mPassword;
    test::TempDir mWork;
    test::TempDir mResources;
    std::shared_ptr<TQChatConfigs> mConfigs;
    Connections mConnections;  // outlives the client, which calls it
    std::unique_ptr<TQClient> mClient;
};

}  // namespace quorlin::bench

#endif

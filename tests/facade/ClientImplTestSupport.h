#ifndef QUORLIN_TEST_CLIENT_CLIENTIMPLTESTSUPPORT_H
#define QUORLIN_TEST_CLIENT_CLIENTIMPLTESTSUPPORT_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/SessionTestSupport.h"
#include "TQChatConfigs.h"
#include "facade/TQChatClientImpl.h"
#include "client/TQSessionManager.h"
#include "client/http/CurlTestSeam.h"
#include "fixtures/ClientHarness.h"
#include "fixtures/TempDir.h"
#include "foundation/LogTestSupport.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQTimeScale.h"
#include "store/TQDatabase.h"

// What the client implementation's tests share: the local service (HTTP and
// sync servers, the server list pointing at both), a client built by init
// over a work folder of its own, a recording connection listener, the log
// lines through a callback, and the time scale logins succeed at.
namespace quorlin::test {

inline const std::string kUsersRoute = "/{org}/{app}/users/{user}";
inline const std::string kTokenPattern = "/{org}/{app}/token";
inline const std::string kClientPassword = "pw-Client-4k2z";

class ClientImplTest : public ::testing::Test {
protected:
    void SetUp() override {
        TQCoreLog::getInstance()->addLogCallback(&log);
        configs = std::make_shared<TQChatConfigs>(resources.path(), work.path(), UserStack::kAppKey, 1);
        client = std::make_unique<TQChatClientImpl>();
        client->init(configs);
        client->addConnectionListener(&listener);
    }
    void TearDown() override {
        curl::testing::clearInjectedCode();
        if (client) client->removeConnectionListener(&listener);
        client.reset();
        TQCoreLog::releaseInstance();
    }

    int login(const std::string& user) {
        const std::shared_ptr<TQError> error = client->login(user, kClientPassword);
        return error ? error->mErrorCode : -1;
    }
    TQSessionManager& session() { return *client->getSessionManager(); }
    TQDatabase& database() { return *client->getDatabase(); }
    // True while the user's database is open: only then is a token readable.
    bool databaseOpenFor(const std::string& user) {
        std::string token;
        std::int64_t time = 0;
        return database().loadToken(user, token, time);
    }
    std::size_t tokenRequests() { return service.http().requestsTo(kTokenPattern).size(); }
    std::string databaseFile(const std::string& user) const { return work.path() + "/quorlinDB/" + user + ".db"; }
    bool waitForLog(const std::string& text) {
        return log.lines.waitUntil([&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    quorlin::testing::ScopedTimeScale scale{0.05};
    LocalService service;
    TempDir work;
    TempDir resources;
    LineRecorder log;
    RecordingSessionListener listener;
    std::shared_ptr<TQChatConfigs> configs;
    std::unique_ptr<TQChatClientImpl> client;
};

}  // namespace quorlin::test

#endif

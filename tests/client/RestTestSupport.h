#ifndef QUORLIN_TEST_CLIENT_RESTTESTSUPPORT_H
#define QUORLIN_TEST_CLIENT_RESTTESTSUPPORT_H

#include <cstdint>
#include <memory>
#include <string>

#include "HttpTestSupport.h"
#include "TQChatConfigs.h"
#include "client/DnsTestSeam.h"
#include "client/TQConfigManager.h"
#include "client/TQDNSManager.h"
#include "foundation/TQPathUtil.h"
#include "foundation/TQUtils.h"
#include "store/TQDatabase.h"

// What the server-list and token tests share: a configuration manager over a
// work folder of its own (application key "org#app"), its server-list
// manager, a database opened for kUser, kUser and kPassword as the login
// record, and the default resolver pointed at the local server (no backup).
namespace quorlin::test {

inline const std::string kUser = "alice";
inline const std::string kPassword = "pw-S3cret-7f1q";
inline constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
// The validity a list gains when it is stale or kept after a failure.
inline constexpr std::int64_t kThreeDaysMs = 3 * kDayMs;

class RestTest : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        dns::testing::setResolverAddresses(server.url("/quorlin/server.json"), "");
        pathUtil = std::make_shared<TQPathUtil>(work.path(), "", "");
        database = std::make_shared<TQDatabase>(pathUtil);
        database->open(kUser);
        configs = std::make_shared<TQChatConfigs>(resources.path(), work.path(), "org#app", 1);
        manager = start();
    }
    void TearDown() override {
        manager.reset();
        database->close();
        database.reset();
        dns::testing::resetResolverAddresses();
        HttpTest::TearDown();
    }

    // A manager over the same folders, as at a start of the client.
    std::shared_ptr<TQConfigManager> start() {
        auto next = std::make_shared<TQConfigManager>(database, pathUtil);
        next->init(configs);
        next->setLoginInfo(kUser, kPassword);
        return next;
    }

    TQDNSManager& dns() { return *manager->getDNSManager(); }
    std::string savedList() const { return work.file("server.json"); }
    std::string configFile() const { return work.file("config.json"); }

    // A list valid for a day with one sync host and the given REST hosts
    // (each a local server), the resolver at `resolver`.
    static ServerListJson listWithRest(std::initializer_list<const LocalHttpServer*> rest,
                                       const LocalHttpServer& resolver) {
        ServerListJson list;
        list.validFor(std::chrono::hours(24))
            .fileVersion("7")
            .addResolver(ServerListHost::resolverAt(LocalHttpServer::kHost, resolver.port()))
            .addIm(ServerListHost::at("127.0.0.1", 6717, "tcp"));
        for (const LocalHttpServer* host : rest) list.addRest(ServerListHost::at(LocalHttpServer::kHost, host->port()));
        return list;
    }

    TempDir work;
    TempDir resources;
    std::shared_ptr<TQPathUtil> pathUtil;
    std::shared_ptr<TQDatabase> database;
    std::shared_ptr<TQChatConfigs> configs;
    std::shared_ptr<TQConfigManager> manager;
};

}  // namespace quorlin::test

#endif

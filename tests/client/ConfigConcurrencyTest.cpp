/*
 * Runs four threads against one TQConfigManager and its TQChatConfigs. One thread writes and
 * removes settings, one saves and dumps, one rewrites the login record and shared configuration,
 * and one reads them back. The reader checks that each value it sees is whole. After the threads
 * join, one last save must write the final dns_time value to the file.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/TQConfigManager.h"
#include "fixtures/CoreLogCapture.h"
#include "fixtures/Files.h"
#include "fixtures/TempDir.h"
#include "foundation/TQConstants.h"
#include "foundation/TQPathUtil.h"

namespace quorlin::test {
namespace {

// Saves and dumps walk the settings while other threads change them; the
// login record and the shared configuration are read while being written.
TEST(ConfigManagerConcurrency, SettingsAndLoginRecordStayWholeUnderConcurrentUse) {
    CoreLogCapture log;
    TempDir work;
    auto configs = std::make_shared<TQChatConfigs>("", work.path(), "org#app", 1);
    // No database is given; the settings file lands in the temporary work folder.
    auto manager = std::make_shared<TQConfigManager>(nullptr, std::make_shared<TQPathUtil>(work.path(), "", ""));
    manager->init(configs);

    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            // i % 17 cycles through 17 keys, so the saving thread meets both new and rewritten
            // entries; every 50th round also removes "k3".
            manager->setConfig("k" + std::to_string(i % 17), i);
            manager->setConfig(DNS_TIME_KEY, std::to_string(i));
            if (i % 50 == 0) manager->removeConfig("k3");
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds / 10; ++i) {
            manager->saveConfigs();
            manager->dumpConfigs();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            manager->setLoginInfo("user" + std::to_string(i), "password");
            manager->setLoginToken("token" + std::to_string(i), i);
            configs->setAppKey(i % 2 ? "org#a" : "org#bb");
            configs->setSortMessageByServerTime(i % 2 == 0);
            // Every 20th round clears the login record, so the reader may see an empty user.
            if (i % 20 == 0) manager->clearLoginInfo();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::string text;
            manager->getConfig(DNS_TIME_KEY, text);
            const TQConfigManager::LoginInfo info = manager->getLoginInfo();
            // A user read mid-update must be either cleared or a full "user<n>", never part of
            // one.
            EXPECT_TRUE(info.user.empty() || info.user.rfind("user", 0) == 0);
            manager->getTokenTime();
            // Both app keys being written contain '#', so a missing '#' means a half-written key
            // was read.
            EXPECT_NE(manager->getAppKey().find('#'), std::string::npos);
            configs->getSortMessageByServerTime();
        }
    });
    for (auto& thread : threads) thread.join();

    // Saved after the joins, so the file must hold the same dns_time the manager now returns.
    manager->saveConfigs();
    std::string dnsTime;
    ASSERT_TRUE(manager->getConfig(DNS_TIME_KEY, dnsTime));
    EXPECT_NE(readFile(work.file(CONFIG_FILE_NAME)).find("\"dns_time\": \"" + dnsTime + "\""), std::string::npos);
}

}  // namespace
}  // namespace quorlin::test

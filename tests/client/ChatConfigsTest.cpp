/*
 * Tests TQChatConfigs as a settings holder. It checks what the constructor's four arguments and
 * the defaults give, and that each setter is seen by its getter. It also checks that setLogLevel
 * changes the threshold of the shared core logger at once. The static_assert pins that the object
 * cannot be copied or assigned, so the private settings reached through privateConfigs belong to
 * exactly one object.
 */
#include "TQChatConfigs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

#include "fixtures/CoreLogCapture.h"
#include "foundation/TQCoreLog.h"

namespace quorlin::test {
namespace {

static_assert(!std::is_copy_constructible_v<TQChatConfigs> && !std::is_copy_assignable_v<TQChatConfigs>,
              "the configuration owns its private settings");

TEST(ChatConfigs, FreshObjectHasTheDefaults) {
    // As the getters show, the arguments are the resource path, work path, app key and device id,
    // in that order.
    TQChatConfigs configs("res", "work", "org#app", 77);
    EXPECT_EQ(configs.getResourcePath(), "res");
    EXPECT_EQ(configs.getWorkPath(), "work");
    EXPECT_EQ(configs.getAppKey(), "org#app");
    EXPECT_EQ(configs.getDeviceID(), 77u);
    EXPECT_EQ(configs.getOs(), TQChatConfigs::OS_2);
    EXPECT_EQ(configs.getNumOfMessageLoaded(), 20);
    // Every text setting not given to the constructor starts empty.
    for (const std::string& text : {configs.getLogPath(), configs.getDownloadPath(), configs.getOsVersion(),
                                    configs.getSdkVersion(), configs.clientResource()})
        EXPECT_EQ(text, "");
    EXPECT_FALSE(configs.getNetCallback());

    // Kept as name, value and expected value so that a failing check names its flag.
    struct Flag {
        const char* name;
        bool value;
        bool expected;
    } flags[] = {
        {"console log", configs.getEnableConsoleLog(), false},
        {"sandbox", configs.getIsSandboxMode(), false},
        {"auto accept friend", configs.getAutoAcceptFriend(), false},
        {"auto accept group", configs.getAutoAcceptGroup(), true},
        {"read ack", configs.getRequireReadAck(), true},
        {"delivery ack", configs.getRequireDeliveryAck(), false},
        {"server ack", configs.getRequireServerAck(), true},
        {"auto conversation loaded", configs.getAutoConversationLoaded(), true},
        {"delete on group exit", configs.getDeleteMessageAsExitGroup(), true},
        {"room owner may leave", configs.getIsChatroomOwnerLeaveAllowed(), true},
        {"https", configs.getUsingHttps(), false},
        {"encryption", configs.getUseEncryption(), false},
        {"delete on room exit", configs.getDeleteMessageAsExitChatRoom(), true},
        {"sort by server time", configs.getSortMessageByServerTime(), true},
    };
    for (const Flag& flag : flags) EXPECT_EQ(flag.value, flag.expected) << flag.name;

    TQChatPrivateConfigs& settings = configs.privateConfigs();
    // The private settings default to DNS configuration on, chatPort -1 and empty server and
    // domain names.
    EXPECT_TRUE(settings.enableDnsConfig);
    EXPECT_EQ(settings.chatPort, -1);
    for (const std::string* text : {&settings.chatServer, &settings.restServer, &settings.dnsServer,
                                    &settings.chatDomain, &settings.groupDomain})
        EXPECT_EQ(*text, "");
    // privateConfigs hands out a reference into the object, not a copy: two calls give the same
    // address.
    EXPECT_EQ(&configs.privateConfigs(), &settings);
}

TEST(ChatConfigs, SettersAreSeenByTheGetters) {
    TQChatConfigs configs("", "", "", 0);
    configs.setAppKey("o#a2");
    configs.setLogPath("logs");
    configs.setOs(TQChatConfigs::OS_16);
    configs.setClientResource("desk");
    configs.setNumOfMessageLoaded(50);
    configs.setSortMessageByServerTime(false);
    configs.setAutoAcceptGroup(false);
    TQCallbackObserverHandle owner;
    // The callback is stored as given: the getter returns the same shared pointer.
    auto network = std::make_shared<TQNetCallback>(owner, [] { return 0; });
    configs.setNetCallback(network);
    EXPECT_EQ(configs.getAppKey(), "o#a2");
    EXPECT_EQ(configs.getLogPath(), "logs");
    EXPECT_EQ(configs.getOs(), TQChatConfigs::OS_16);
    EXPECT_EQ(configs.clientResource(), "desk");
    EXPECT_EQ(configs.getNumOfMessageLoaded(), 50);
    EXPECT_FALSE(configs.getSortMessageByServerTime());
    EXPECT_FALSE(configs.getAutoAcceptGroup());
    EXPECT_EQ(configs.getNetCallback(), network);
}

TEST(ChatConfigs, LogLevelGoesToTheLoggerAtOnce) {
    CoreLogCapture log;
    TQCoreLog* logger = TQCoreLog::getInstance();
    TQChatConfigs configs("", "", "", 0);
    // At LOG_WARN the debug and info lines are dropped; after LOG_INFO the info line passes but
    // the debug line does not, which leaves exactly "warn line" then "info line".
    configs.setLogLevel(TQChatConfigs::LOG_WARN);
    logger->debug() << "debug line";
    logger->info() << "info line";
    logger->warn() << "warn line";
    configs.setLogLevel(TQChatConfigs::LOG_INFO);
    logger->debug() << "debug line";
    logger->info() << "info line";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"warn line", "info line"}));
    // The logger is a single shared instance, so the level set here outlives the test; it is left
    // at debug.
    configs.setLogLevel(TQChatConfigs::LOG_DEBUG);
}

}  // namespace
}  // namespace quorlin::test

/*
 * Tests how TQConfigManager handles its settings file. The cases are: defaults when there is no
 * file, which JSON value types load, copying the shipped resource file into the work folder,
 * ignoring text that is not one JSON object, sorted four-blank output written through a temporary
 * file, credentials kept out of the file, and rebuilding the path utility. The fixture makes a
 * path utility, a database and a manager over temporary work and resource folders, and the
 * database and manager point at each other. restarted() builds a second manager over the same
 * folders to show what a later start reads.
 */
#include "client/TQConfigManager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "client/TQDNSManager.h"
#include "fixtures/CoreLogCapture.h"
#include "fixtures/Files.h"
#include "fixtures/TempDir.h"
#include "foundation/TQConstants.h"
#include "foundation/TQPathUtil.h"
#include "platform/Files.h"
#include "store/TQDatabase.h"

namespace quorlin::test {
namespace {

// A manager over a work folder and a resource folder of its own, with the
// database it is given in the client; the cycle between the two is cut at
// the end.
class ConfigManagerTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so the temporary folders exist before the path
    // utility, database and configuration use their paths.
    ConfigManagerTest()
        : pathUtil(std::make_shared<TQPathUtil>(work.path(), "", "")),
          database(std::make_shared<TQDatabase>(pathUtil)),
          configs(std::make_shared<TQChatConfigs>(resources.path(), work.path(), "org#app", 1)),
          manager(std::make_shared<TQConfigManager>(database, pathUtil)) {
        // The database is given the manager that holds it.
        database->setConfigManager(manager);
    }
    ~ConfigManagerTest() override { database->setConfigManager(nullptr); }

    std::string workFile() const { return work.file(CONFIG_FILE_NAME); }

    // A second manager reading the same folders, as at the next start.
    std::shared_ptr<TQConfigManager> restarted() {
        // init on the same configuration reads the work file as it stands now.
        auto next = std::make_shared<TQConfigManager>(database, pathUtil);
        next->init(configs);
        return next;
    }

    CoreLogCapture log;
    TempDir work;
    TempDir resources;
    std::shared_ptr<TQPathUtil> pathUtil;
    std::shared_ptr<TQDatabase> database;
    std::shared_ptr<TQChatConfigs> configs;
    std::shared_ptr<TQConfigManager> manager;
};

TEST_F(ConfigManagerTest, DefaultsFillEmptySettings) {
    // With no file, init logs "No config file" once and fills the settings from defaults.
    manager->init(configs);
    EXPECT_EQ(manager->getChatConfigs(), configs);
    EXPECT_EQ(manager->getSdkVersion(), "3.2.0");
    EXPECT_EQ(manager->getClientResource(), "mobile");
    EXPECT_EQ(manager->getChatDomain(), DEFAULT_CHAT_DOMAIN);
    EXPECT_EQ(manager->getGroupDomain(), DEFAULT_CONFERENCE_DOMAIN);
    EXPECT_EQ(manager->getAppKey(), "org#app");
    EXPECT_EQ(manager->getWorkPath(), work.path());
    EXPECT_EQ(manager->getResourcePath(), resources.path());
    EXPECT_FALSE(manager->isSandboxMode());
    EXPECT_EQ(manager->getPathUtil(), pathUtil);
    // init makes the server-list manager, over the same work folder.
    const auto dns = manager->getDNSManager();
    ASSERT_TRUE(dns);
    // The server-list manager keeps its list as server.json in the work folder.
    EXPECT_EQ(dns->savedListPath(), work.path() + "/server.json");

    // After init the manager returns the configuration's new values, so it reads them on each call
    // rather than copying them once.
    configs->setSdkVersion("9.9");
    configs->setClientResource("desk");
    configs->privateConfigs().chatDomain = "chat.example";
    configs->privateConfigs().groupDomain = "groups.example";
    EXPECT_EQ(manager->getSdkVersion(), "9.9");
    EXPECT_EQ(manager->getClientResource(), "desk");
    EXPECT_EQ(manager->getChatDomain(), "chat.example");
    EXPECT_EQ(manager->getGroupDomain(), "groups.example");

    EXPECT_EQ(log.count("No config file, do nothing"), 1u);
}

TEST_F(ConfigManagerTest, LoadsStringsBoolsIntsAndDoublesAndReportsTheRest) {
    // One entry of each JSON type: a, b, c and d load; the array, the number too big for an int
    // and the null are each reported once with their type number.
    writeFile(workFile(), R"({"a": 1, "b": true, "c": 1.5, "d": "x", "e": [], "f": 4294967296, "g": null})");
    manager->init(configs);

    int a = 0;
    bool b = false;
    double c = 0;
    std::string d;
    ASSERT_TRUE(manager->getConfig("a", a));
    ASSERT_TRUE(manager->getConfig("b", b));
    ASSERT_TRUE(manager->getConfig("c", c));
    ASSERT_TRUE(manager->getConfig("d", d));
    EXPECT_EQ(a, 1);
    EXPECT_TRUE(b);
    EXPECT_EQ(c, 1.5);
    EXPECT_EQ(d, "x");
    // Any entry reads as text; a missing key leaves the value alone.
    std::string aText;
    ASSERT_TRUE(manager->getConfig("a", aText));
    EXPECT_EQ(aText, "1");
    // Starts at 42 so the failed read can be seen leaving the value alone.
    std::int64_t f = 42;
    EXPECT_FALSE(manager->getConfig("f", f));
    EXPECT_FALSE(manager->getConfig("e", d));
    EXPECT_EQ(f, 42);
    EXPECT_EQ(d, "x");

    EXPECT_EQ(log.count("Error: not supported type: 4"), 1u);
    EXPECT_EQ(log.count("Error: not supported type: 6"), 1u);
    EXPECT_EQ(log.count("Error: not supported type: 0"), 1u);
    // Each loaded entry is logged as its key and value.
    EXPECT_EQ(log.count("key: a value: 1"), 1u);
}

TEST_F(ConfigManagerTest, ResourceCopyBecomesTheWorkCopyByteForByte) {
    // The tabs and odd spacing show the file is copied byte for byte, not re-serialised.
    const std::string shipped = "{\n\t\"dns_time\" :\"-1\",  \"n\": 3 }\n";
    writeFile(resources.file(CONFIG_FILE_NAME), shipped);
    manager->init(configs);
    EXPECT_EQ(readFile(workFile()), shipped);
    int n = 0;
    EXPECT_TRUE(manager->getConfig("n", n));
    EXPECT_EQ(n, 3);

    // Later starts read the work copy, not the shipped one.
    writeFile(workFile(), R"({"n": 4})");
    restarted()->getConfig("n", n);
    EXPECT_EQ(n, 4);
}

TEST_F(ConfigManagerTest, TextThatIsNoObjectLoadsNothing) {
    // An unclosed object, an array, a bare string and trailing text each load nothing, yet the
    // manager still makes its DNS manager.
    for (const std::string text : {"{\"a\": 1", "[1, 2]", "\"a\"", "{\"a\": 1} x"}) {
        writeFile(workFile(), text);
        int a = 7;
        const auto next = restarted();
        EXPECT_FALSE(next->getConfig("a", a)) << text;
        EXPECT_TRUE(next->getDNSManager()) << text;
    }
}

TEST_F(ConfigManagerTest, SaveWritesSortedKeysWithFourBlankIndent) {
    manager->init(configs);
    // 5000000000 needs a 64-bit entry.
    manager->setConfig("z", std::int64_t{5000000000});
    manager->setConfig(DNS_TIME_KEY, "-1");
    manager->setConfig("b", true);
    manager->setConfig("a", 1);
    manager->setConfig("c", 1.5);
    // Setting "a" again replaces the earlier value.
    manager->setConfig("a", 2);
    // The exact text shows that onLogout saves the file.
    manager->onLogout();
    EXPECT_EQ(readFile(workFile()), "{\n"
                                    "    \"a\": 2,\n"
                                    "    \"b\": true,\n"
                                    "    \"c\": 1.5,\n"
                                    "    \"dns_time\": \"-1\",\n"
                                    "    \"z\": 5000000000\n"
                                    "}");
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(platform::pathExists(workFile() + ".tmp"));

    // The next start reads the same entries back.
    auto next = restarted();
    std::string dnsTime;
    bool b = false;
    double c = 0;
    EXPECT_TRUE(next->getConfig(DNS_TIME_KEY, dnsTime));
    EXPECT_TRUE(next->getConfig("b", b));
    EXPECT_TRUE(next->getConfig("c", c));
    EXPECT_EQ(dnsTime, "-1");
    EXPECT_TRUE(b);
    EXPECT_EQ(c, 1.5);
    // 5000000000 does not fit an int entry, so it is reported, not loaded.
    std::int64_t z = 0;
    EXPECT_FALSE(next->getConfig("z", z));

    next->removeConfig("b");
    EXPECT_FALSE(next->getConfig("b", b));
    // After clearing, a save writes an empty object.
    next->clearConfigs();
    next->saveConfigs();
    EXPECT_EQ(readFile(workFile()), "{}");
}

TEST_F(ConfigManagerTest, FailedSaveLeavesTheOldFileWhole) {
    manager->init(configs);
    manager->setConfig("a", 1);
    manager->saveConfigs();
    const std::string saved = readFile(workFile());
    // The temporary file cannot be written: the old file stays as it was.
    ASSERT_TRUE(platform::createDirectory(workFile() + ".tmp"));
    manager->setConfig("a", 2);
    manager->saveConfigs();
    // The save goes through the temporary file, so its failure never touches the saved file.
    EXPECT_EQ(readFile(workFile()), saved);
}

TEST_F(ConfigManagerTest, CredentialsNeverReachTheFile) {
    manager->init(configs);
    // Token time is -1 before any token is set.
    EXPECT_EQ(manager->getTokenTime(), -1);
    manager->setLoginInfo("alice", "pw-hunter2");
    manager->setLoginToken("tok-abcdef", 1234);
    manager->setConfig(DNS_TIME_KEY, "-1");
    EXPECT_EQ(manager->getLoginUser(), "alice");
    EXPECT_EQ(manager->getLoginPassword(), "pw-hunter2");
    const TQConfigManager::LoginInfo info = manager->getLoginInfo();
    // LoginInfo also converts to a TQLoginInfo that carries the token.
    const TQLoginInfo& exported = info;
    EXPECT_EQ(exported.loginToken(), "tok-abcdef");
    EXPECT_EQ(manager->getTokenTime(), 1234);

    // The logout save writes dns_time, but neither the password nor the token.
    manager->onLogout();
    const std::string file = readFile(workFile());
    EXPECT_NE(file.find("dns_time"), std::string::npos);
    EXPECT_EQ(file.find("hunter2"), std::string::npos);
    EXPECT_EQ(file.find("abcdef"), std::string::npos);

    manager->clearLoginInfo();
    EXPECT_EQ(manager->getLoginUser(), "");
    EXPECT_EQ(manager->getLoginPassword(), "");
    EXPECT_EQ(manager->getLoginToken(), "");
    // Clearing sets the token time to 0, not back to -1.
    EXPECT_EQ(manager->getTokenTime(), 0);
}

TEST_F(ConfigManagerTest, OnInitRebuildsThePathUtilityFromTheConfiguration) {
    manager->init(configs);
    TempDir downloads;
    configs->setDownloadPath(downloads.path());
    configs->setLogPath(log.folder());
    // onInit builds a new path utility from the configuration's download path and logs its log
    // path.
    manager->onInit();
    ASSERT_NE(manager->getPathUtil(), pathUtil);
    EXPECT_EQ(manager->getPathUtil()->getDownloadPath(), downloads.path());
    EXPECT_EQ(log.count("TQConfigManager::onInit(): logPath: " + log.folder()), 1u);
}

}  // namespace
}  // namespace quorlin::test

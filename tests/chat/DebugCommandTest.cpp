// Debug commands: which command messages the library consumes, what a
// trusted sender's command does, and the log upload.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ReceiveTestSupport.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQUtils.h"

namespace quorlin::test {
namespace {

// Item id of the command delivered to bob; consumed() and the database check both look it up as
// the string "6001".
constexpr std::uint64_t kCommandId = 6001;
// Route of the log upload; it gets the joined log as the request's only part.
constexpr const char* kChatFilesLog = "/quorlin/logger/chatfiles";
// Route of the record that follows an upload; its JSON body names the uploaded file by uuid.
constexpr const char* kDeviceLogs = "/quorlin/logger/devicelogs";

class DebugCommandTest : public ReceiveTest {
protected:
    void SetUp() override {
        ReceiveTest::SetUp();
        // Runs after the base set-up, so the trusted list is in place before any command is
        // delivered.
        bob->configs().privateConfigs().setTrustedDebugSenders({"Admin"});
    }

    // A command counts as consumed when no COMMANDS batch bob's listener heard carries its id, so
    // consumed(6002) searches for "6002".
    bool consumed(std::uint64_t id = kCommandId) {
        return !withIdIn(bobHeard.all(HeardBatch::COMMANDS), std::to_string(id));
    }
    // A linear search by msgId; an empty list gives false.
    static bool withIdIn(const std::vector<std::shared_ptr<TQMessage>>& messages, const std::string& id) {
        for (const auto& message : messages)
            if (message->msgId() == id) return true;
        return false;
    }
    // Waits until the request of that route has come, or the wait ends.
    std::vector<RecordedRequest> waitForRoute(const std::string& pattern) {
        // Whether the wait succeeds is not checked here: if it ends first, the returned list may
        // be empty, and callers assert its size.
        http().waitForRequest([&](const RecordedRequest& r) { return r.route == pattern; });
        return http().requestsTo(pattern);
    }
};

struct DebugRow {
    const char* name;
    std::function<void(pb::MessageBody&)> fill;  // the contents and exts
    // Whether the command is kept out of the listener's COMMANDS batches.
    bool consumed;
    const char* line;        // a log line it writes ("" none checked)
    const char* absentLine;  // a log line it must not write ("" none)
};

// gtest prints each row by its name in failure messages, not as raw bytes.
void PrintTo(const DebugRow& row, std::ostream* os) { *os << row.name; }

void command(pb::MessageBody& body, const std::string& action) { addCommand(body, action); }

// Only "tq_" or "quorlin::" with something after it is consumed. An unknown tq_ action is consumed
// without its "TQ DEBUG" line, while any quorlin:: action is logged.
const std::vector<DebugRow> kDebugRows = {
    {"UnknownTqActionQuietly", [](auto& b) { command(b, "tq_foo"); }, true, "", "TQ DEBUG : tq_foo"},
    {"TqAlone", [](auto& b) { command(b, "tq_"); }, false, "", ""},
    {"NamespaceAlone", [](auto& b) { command(b, "quorlin::"); }, false, "", ""},
    {"NamespaceAnyRest", [](auto& b) { command(b, "quorlin::x"); }, true, "TQ DEBUG : quorlin::x", ""},
    {"UploadDnsLogsOnly", [](auto& b) { command(b, "tq_upload_dns"); }, true, "TQ DEBUG : tq_upload_dns", ""},
    {"PrintUser", [](auto& b) { command(b, "tq_print_user"); }, true, "print user: bob appkey: org#app", ""},
    {"OnlyTheFirstBodyCounts",
     [](auto& b) {
         // The text comes first, so the command is the second body; the row expects it not
         // consumed and not logged, because only the first body is read.
         addText(b, "first");
         command(b, "tq_upload_dns");
     },
     false, "", "TQ DEBUG : tq_upload_dns"},
    {"DelayConnectDefaults", [](auto& b) { command(b, "quorlin::tq_delay_connect"); }, true,
     "TQ DEBUG : delayConnect idle: 180 delay: 180", ""},
    {"DelayConnectGiven",
     [](auto& b) {
         command(b, "quorlin::tq_delay_connect");
         addIntExt(b, "idle_seconds", 10);
         addIntExt(b, "delay_seconds", 20);
     },
     true, "TQ DEBUG : delayConnect idle: 10 delay: 20", ""},
    {"DelayConnectClamped",
     [](auto& b) {
         command(b, "quorlin::tq_delay_connect");
         // Out-of-range values are clamped, not rejected: idle -1 becomes 0 and delay 1000000000
         // becomes 86400, as the expected line shows.
         addIntExt(b, "idle_seconds", -1);
         addIntExt(b, "delay_seconds", 1000000000);
     },
     true, "TQ DEBUG : delayConnect idle: 0 delay: 86400", ""},
};

class DebugTableTest : public DebugCommandTest, public ::testing::WithParamInterface<DebugRow> {};

TEST_P(DebugTableTest, ConsumedOrNotAndWhatItDoes) {
    const DebugRow& row = GetParam();
    pb::MessageBody body = messageBody(pb::MessageBody::CHAT, user("admin"), user("bob"));
    row.fill(body);
    ASSERT_NO_FATAL_FAILURE(deliverToBob({chatItem(kCommandId, body, user("admin"), user("bob"))}));
    EXPECT_EQ(consumed(), row.consumed);
    // An empty string means nothing is checked; *row.line tests only its first character.
    if (*row.line) {
        // Exactly once, so a line written twice also fails.
        EXPECT_EQ(log.count(row.line), 1u) << row.line;
    }
    if (*row.absentLine) {
        EXPECT_EQ(log.count(row.absentLine), 0u) << row.absentLine;
    }
    // Whether consumed or passed on, the command item is never stored as a message.
    EXPECT_FALSE(bob->database().messageExists(std::to_string(kCommandId)));
}

// The row's name becomes the test name, so each name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Actions, DebugTableTest, ::testing::ValuesIn(kDebugRows),
                         [](const ::testing::TestParamInfo<DebugRow>& info) { return std::string(info.param.name); });

TEST_F(DebugCommandTest, StartAndStopDebugRestoreTheEarlierLevel) {
    TQCoreLog& logger = *TQCoreLog::getInstance();
    const int before = logger.getLogLevel();
    // Each send pre-increments the id, so the items are 6101, 6102, and so on, and none is taken
    // for a duplicate.
    std::uint64_t id = 6100;
    const auto send = [&](const char* action) {
        ASSERT_NO_FATAL_FAILURE(deliverToBob({commandTo("bob", ++id, "admin", action)}, 990100 + id));
    };
    ASSERT_NO_FATAL_FAILURE(send("tq_stop_debug"));
    EXPECT_EQ(logger.getLogLevel(), 2);  // no start before: the level that drops debug and info
    // A level of 1 is set so that the later stop can be seen to restore it rather than a fixed
    // level.
    logger.setLogLevel(1);
    ASSERT_NO_FATAL_FAILURE(send("tq_start_debug"));
    // Start debug lowers the level to 0, the level that logs everything.
    EXPECT_EQ(logger.getLogLevel(), 0);
    ASSERT_NO_FATAL_FAILURE(send("tq_stop_debug"));
    // Stop returns to the 1 that was in force when start ran.
    EXPECT_EQ(logger.getLogLevel(), 1);
    ASSERT_NO_FATAL_FAILURE(send("tq_stop_debug"));
    // A second stop with no start in between changes nothing.
    EXPECT_EQ(logger.getLogLevel(), 1);
    logger.setLogLevel(before);
}

TEST_F(DebugCommandTest, TrustedUploadLogSendsTheJoinedLogFreeOfSecretsAndRegistersIt) {
    // A picture through bob's log first: its share secret crosses traces and
    // download headers, all logged at level 0.
    TQCoreLog::getInstance()->setLogLevel(0);
    const std::string imagePath = alice->workPath() + "/photo.jpg";
    writeFile(imagePath, patterned(2000, 'p'));
    RecordingCallback sent;
    auto image = TQMessage::createSendMessage("", "bob", std::make_shared<TQImageMessageBody>(imagePath, ""),
                                              TQMessage::SINGLE);
    image->setCallback(sent.make());
    chat().sendMessage(image);
    ASSERT_TRUE(sent.successes.waitFor(1, std::chrono::milliseconds(30000)));
    // Bob has downloaded the image here, so the secret has crossed his log before the upload.
    ASSERT_TRUE(bobHeard.waitForDownloaded(image->msgId()));
    const std::string secret = static_cast<const TQImageMessageBody&>(*image->bodies()[0]).secretKey();
    ASSERT_FALSE(secret.empty());

    ASSERT_NO_FATAL_FAILURE(deliverToBob({commandTo("bob", kCommandId, "admin", "tq_upload_log")}));
    EXPECT_TRUE(consumed());
    // The record is sent after the upload, so once it has arrived the upload is done as well.
    const std::vector<RecordedRequest> records = waitForRoute(kDeviceLogs);
    ASSERT_EQ(records.size(), 1u);
    const std::vector<RecordedRequest> uploads = http().requestsTo(kChatFilesLog);
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_EQ(uploads[0].parts.size(), 1u);
    const std::string uploaded = uploads[0].parts[0].content;
    // The marker that heads each log file joined into the upload.
    EXPECT_NE(uploaded.find("<<<<<<<<<<File: "), std::string::npos);
    EXPECT_EQ(uploaded.find(bob->password()), std::string::npos);
    EXPECT_EQ(uploaded.find(alice->password()), std::string::npos);
    EXPECT_EQ(uploaded.find(secret), std::string::npos);
    // No token the server issued appears in the upload, whichever request it was issued for.
    for (const std::string& token : http().issuedTokens()) EXPECT_EQ(uploaded.find(token), std::string::npos) << token;
    EXPECT_TRUE(http().isIssuedBearer(uploads[0].header("Authorization")));

    const RecordedRequest& record = records[0];
    EXPECT_FALSE(record.hasHeader("Authorization"));
    // Seven fields: the three checked by value, the three checked for presence and "model".
    EXPECT_EQ(record.json.size(), 7u);
    // rfind with position 0 is a prefix test: the uuid starts with "log-".
    EXPECT_EQ(record.jsonField("logfile_uuid").rfind("log-", 0), 0u);
    EXPECT_EQ(record.jsonField("login_username"), "bob");
    EXPECT_EQ(record.jsonField("appkey"), "org#app");
    for (const char* key : {"sdk_version", "os_version", "uploadDate"}) EXPECT_EQ(record.json.count(key), 1u) << key;
    // The model is the OS value as an integer, matched in the raw body text.
    EXPECT_NE(record.body.find("\"model\":" + std::to_string(static_cast<int>(bob->configs().getOs()))),
              std::string::npos);
    // The joined file is gone once the record went.
    for (const auto& [path, bytes] : filesBelow(TQCoreLog::getInstance()->getLogPath()))
        EXPECT_EQ(getFileName(path).rfind("log", 0), std::string::npos) << path;
}

TEST_F(DebugCommandTest, LogUploadRunsBesideTheReceivingOfItems) {
    // The reply is held until the test releases it; the upload waits for it
    // on its own worker.
    auto arrived = std::make_shared<Signal>();
    auto release = std::make_shared<Signal>();
    // The handler raises `arrived` once the upload reaches the server, then blocks the reply until
    // the test raises `release`.
    http().route("POST", kChatFilesLog, [arrived, release](const RecordedRequest&) {
        arrived->notify();
        release->wait();
        return HttpReply::json(200, "{}");
    });
    ASSERT_NO_FATAL_FAILURE(deliverToBob({commandTo("bob", kCommandId, "admin", "tq_upload_log")}));
    ASSERT_TRUE(arrived->wait());
    // While the upload waits, the connection worker goes on with new items.
    ASSERT_NO_FATAL_FAILURE(deliverToBob({textTo("bob", 6201, "carol", "meanwhile")}, 990201));
    // No return code is logged yet, so the upload is still waiting for its reply.
    EXPECT_EQ(log.count("TQChatManager::uploadLog() return code: "), 0u);
    release->notify();
    EXPECT_TRUE(log.waitFor("TQChatManager::uploadLog() return code: 200"));
}

TEST_F(DebugCommandTest, UploadReplyWithoutEntitiesSendsNoRecord) {
    // A reply with "uri" but no "entities" gives no uuid to record.
    http().script("POST", kChatFilesLog, HttpReply::json(200, "{\"uri\":\"x\"}"));
    ASSERT_NO_FATAL_FAILURE(deliverToBob({commandTo("bob", kCommandId, "admin", "tq_upload_log")}));
    ASSERT_TRUE(log.waitFor("TQChatManager::uploadLog() return code: 200"));
    EXPECT_EQ(http().requestsTo(kDeviceLogs).size(), 0u);
}

TEST_F(DebugCommandTest, ShareSecretOfTheUploadReplyStaysOutOfTheLog) {
    const std::string secret = "sh4re-s3cret-of-the-log";
    http().script("POST", kChatFilesLog,
                  HttpReply::json(200, "{\"entities\":[{\"uuid\":\"log-77\",\"share-secret\":\"" + secret +
                                           "\"}]}"));
    // The record's reply also carries the secret, so neither reply may bring it into the log.
    http().script("POST", kDeviceLogs, HttpReply::json(200, "{\"share-secret\":\"" + secret + "\"}"));
    ASSERT_NO_FATAL_FAILURE(deliverToBob({commandTo("bob", kCommandId, "admin", "tq_upload_log")}));
    ASSERT_TRUE(log.waitFor("TQChatManager::uploadLogUUID return code: 200"));
    // The uuid is logged, but its share secret is not.
    EXPECT_EQ(log.count("TQChatManager::uploadLog() return code: 200 uuid: log-77"), 1u);
    EXPECT_EQ(log.count(secret), 0u);
}

TEST_F(DebugCommandTest, UntrustedOrGroupCommandsAreConsumedAndOnlyWarned) {
    ASSERT_NO_FATAL_FAILURE(deliverToBob({
        commandTo("bob", kCommandId, "mallory", "tq_upload_log"),
        commandTo("g1", kCommandId + 1, "admin", "tq_upload_log", pb::MessageBody::GROUPCHAT),
        commandTo("bob", kCommandId + 2, "mallory", "quorlin::tq_delay_connect"),
    }));
    // Ids 6001 to 6003 are all consumed, although none of them is obeyed.
    for (std::uint64_t id = kCommandId; id < kCommandId + 3; ++id) EXPECT_TRUE(consumed(id)) << id;
    EXPECT_EQ(log.count("TQ DEBUG : tq_upload_log from mallory ignored"), 1u);
    // A group command is ignored even from a trusted sender.
    EXPECT_EQ(log.count("TQ DEBUG : tq_upload_log from admin ignored"), 1u);
    EXPECT_EQ(log.count("TQ DEBUG : quorlin::tq_delay_connect from mallory ignored"), 1u);
    EXPECT_EQ(log.count("delayConnect idle"), 0u);
    EXPECT_EQ(http().requestsTo(kChatFilesLog).size(), 0u);
}

}  // namespace
}  // namespace quorlin::test

// Attachments against the local HTTP server: uploads before a send, the
// file checks, downloads into the user's folder, local names from outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChatTestSupport.h"
#include "TQChatConfigs.h"
#include "chat/TQAttachmentFiles.h"
#include "client/http/TQHttpRequest.h"
#include "fixtures/LocalHttpHold.h"
#include "foundation/TQUtils.h"
#include "platform/Files.h"

namespace quorlin::test {
namespace {

using namespace std::chrono_literals;

// Route patterns as the local server matches them, with {org} and {app} standing for those path
// parts: uploads post to the collection, and downloads get one file by its id. uploads() and
// downloads() count the requests recorded against each since the last clearRequests.
constexpr const char* kChatFiles = "/{org}/{app}/chatfiles";
constexpr const char* kChatFile = "/{org}/{app}/chatfiles/{id}";
// Long enough for all three send tries of one message, each with its upload. A message that fails
// only in its last try still reports within it.
constexpr std::chrono::milliseconds kThreeUploadTries{30000};

// Counts the files below a folder whose name starts with "tmp_". rfind with position 0 is a
// starts-with test. TemporaryFilesAreExclusiveAndUnique shows that download temporaries carry that
// prefix, so a zero here means no transfer left one behind.
std::size_t temporaryFilesBelow(const std::string& folder) {
    std::size_t n = 0;
    // Only the paths are needed here; the bytes filesBelow also returns are ignored.
    for (const auto& [path, bytes] : filesBelow(folder))
        if (getFileName(path).rfind("tmp_", 0) == 0) ++n;
    return n;
}

// True when every value is above the one before it, so {10, 40, 40} fails at its third value. An
// empty or one-value list passes. Progress checks use it for "rises and each value comes once".
bool strictlyRising(const std::vector<int>& values) {
    for (std::size_t i = 1; i < values.size(); ++i)
        if (values[i] <= values[i - 1]) return false;
    return true;
}

// Each test starts with alice logged in. The helpers make her local files, build received messages
// with their local paths assigned, and send messages to bob while waiting for the outcome.
class AttachmentTest : public ChatTest {
protected:
    void SetUp() override {
        ChatTest::SetUp();
        // A failed login ends the test here instead of running its body against a client that is
        // not logged in.
        ASSERT_NO_FATAL_FAILURE(loginAlice());
    }

    // A file of the given size in alice's work folder.
    std::string localFile(const std::string& name, std::size_t size) {
        // The content comes from patterned(size), so the file has exactly `size` bytes and upload
        // tests can compare sizes and bytes.
        const std::string path = alice->workPath() + "/" + name;
        writeFile(path, patterned(size));
        return path;
    }

    // A received one-to-one message from bob with one body, its local
    // paths assigned as on receipt.
    std::shared_ptr<TQMessage> received(const std::shared_ptr<TQMessageBody>& body, const std::string& from = "bob") {
        // A one-to-one message from `from` to alice with id "9001". The sender is also the name of
        // the folder below the download folder that setAttachmentLocalPaths picks.
        auto message = TQMessage::createReceiveMessage(from, "alice", body, TQMessage::SINGLE, "9001");
        // Without this the body has no local path. LocalNamesOfReceivedAttachments shows the rule:
        // the remote path's last part plus the display name's extension, with "thumb_" for a
        // thumbnail that shares the remote.
        chat().setAttachmentLocalPaths(message);
        return message;
    }

    // A remote path on some other host; downloads go to the REST host.
    static std::string remote(const std::string& uuid) {
        // The host is one that never resolves, so a download can succeed only if the client moves
        // the path onto its REST host. DownloadGoesToTheRestHostWithItsHeaders checks the path
        // that arrives.
        return "https://files.elsewhere.invalid:8443/org/app/chatfiles/" + uuid;
    }

    // Sends a one-to-one message to bob with the callback attached. It waits for one success, or
    // for one failure when expectSuccess is false. EXPECT rather than ASSERT lets the caller still
    // check the message's state.
    std::shared_ptr<TQMessage> sendAndWait(const std::shared_ptr<TQMessageBody>& body, RecordingCallback& callback,
                                           bool expectSuccess = true) {
        auto message = TQMessage::createSendMessage("", "bob", body, TQMessage::SINGLE);
        message->setCallback(callback.make());
        chat().sendMessage(message);
        if (expectSuccess)
            EXPECT_TRUE(callback.successes.waitFor(1, kThreeUploadTries));
        else
            EXPECT_TRUE(callback.failures.waitFor(1, kThreeUploadTries));
        return message;
    }

    // Requests recorded by the local server on each route. They add up across a test's cases
    // unless http().clearRequests() runs first.
    std::size_t uploads() { return http().requestsTo(kChatFiles).size(); }
    std::size_t downloads() { return http().requestsTo(kChatFile).size(); }
};

// ---- Upload

TEST_F(AttachmentTest, UploadGivesTheBodyUriSlashUuidAndTheSecret) {
    // Exactly 3000 bytes, so the item's filelength and the stored part can be compared with it.
    const std::string bytes = patterned(3000);
    const std::string path = alice->workPath() + "/photo.jpg";
    writeFile(path, bytes);
    auto image = std::make_shared<TQImageMessageBody>(path, "");
    RecordingCallback callback;
    sendAndWait(image, callback);

    const auto sent = http().requestsTo(kChatFiles);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].parts.size(), 1u);
    EXPECT_EQ(sent[0].parts[0].name, "file");
    EXPECT_TRUE(sent[0].parts[0].content == bytes);
    // The upload carries the last token the local server issued as a bearer token.
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + http().issuedTokens().back());
    EXPECT_EQ(sent[0].path, "/org/app/chatfiles");

    // The uuid is the remote path's last part. The next line shows that the remote path is the
    // reply's uri followed by "/" and that uuid.
    const std::string uuid = getFileName(image->remotePath());
    EXPECT_EQ(image->remotePath(), http().url("/org/app/chatfiles") + "/" + uuid);
    // The store's own record of the file. Its secret must be the one the body kept, or a later
    // download would be refused (ChatFileStoreChecksItsCallers answers 403).
    const auto stored = http().chatFile(uuid);
    ASSERT_TRUE(stored);
    EXPECT_EQ(image->secretKey(), stored->secret);

    // The item carries them; an image's thumbnail address and secret stay home.
    const auto items = sentItems();
    ASSERT_EQ(items.size(), 1u);
    const pb::MessageBody_Content& content = items[0].chat.contents(0);
    EXPECT_EQ(content.contenttype(), pb::MessageBody_Content::IMAGE);
    EXPECT_EQ(content.remotepath(), image->remotePath());
    EXPECT_EQ(content.secretkey(), image->secretKey());
    EXPECT_EQ(content.displayname(), "photo.jpg");
    // The 3000 bytes written above, taken from the local file.
    EXPECT_EQ(content.filelength(), 3000);
    EXPECT_FALSE(content.has_thumbnailremotepath());
    EXPECT_FALSE(content.has_thumbnailsecretkey());
}

// The video has 5000 bytes and its thumbnail 900, so the sizes of the two uploads show their
// order.
TEST_F(AttachmentTest, VideoUploadsItsThumbnailFirstAndSendsBoth) {
    auto video = std::make_shared<TQVideoMessageBody>(localFile("clip.mp4", 5000), localFile("clip.jpg", 900));
    video->setDuration(12);
    RecordingCallback callback;
    sendAndWait(video, callback);
    const auto sent = http().requestsTo(kChatFiles);
    // The first request carries the 900-byte thumbnail and the second the 5000-byte video, so the
    // thumbnail goes up first.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].parts[0].content.size(), 900u);
    EXPECT_EQ(sent[1].parts[0].content.size(), 5000u);
    const auto items = sentItems();
    ASSERT_EQ(items.size(), 1u);
    const pb::MessageBody_Content& content = items[0].chat.contents(0);
    EXPECT_EQ(content.contenttype(), pb::MessageBody_Content::VIDEO);
    EXPECT_EQ(content.thumbnailremotepath(), video->thumbnailRemotePath());
    EXPECT_EQ(content.thumbnailsecretkey(), video->thumbnailSecretKey());
    EXPECT_EQ(content.remotepath(), video->remotePath());
    EXPECT_EQ(content.duration(), 12);
    // Two uploads, two files on the store: the video and its thumbnail never share a remote path.
    EXPECT_NE(video->thumbnailRemotePath(), video->remotePath());
    // Only the video's own upload reports progress.
    EXPECT_FALSE(callback.progress.snapshot().empty());
}

// The scripted 401 answers only the first upload and the store answers the retry normally. That
// gives two requests within one try, and no second try.
TEST_F(AttachmentTest, AnswerOf401IsRetriedOnceWithAFreshToken) {
    http().script("POST", kChatFiles, HttpReply::json(401, "{\"error\":\"expired\"}"));
    RecordingCallback callback;
    auto file = std::make_shared<TQFileMessageBody>(localFile("notes.txt", 100), TQMessageBody::FILE);
    sendAndWait(file, callback);
    const auto sent = http().requestsTo(kChatFiles);
    ASSERT_EQ(sent.size(), 2u);
    const auto tokens = http().issuedTokens();
    // The retry asked for a new token, and it is the last one the server issued.
    EXPECT_NE(sent[0].header("Authorization"), sent[1].header("Authorization"));
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + tokens.back());
}

// Upload failures that end a try; in the last try the message fails with 402.
TEST_F(AttachmentTest, FailedUploadsFailTheMessageInTheLastTry) {
    struct Case {
        std::string name;
        HttpReply reply;
        std::size_t requests;  // over the three tries
    };
    const std::vector<Case> cases = {
        {"401 again", HttpReply::json(401, "{}"), 6},
        {"503", HttpReply::json(503, "{\"error\":\"busy\"}"), 3},
        {"no uri", HttpReply::json(200, "{\"entities\":[{\"uuid\":\"u\",\"share-secret\":\"s\"}]}"), 3},
        {"no entity", HttpReply::json(200, "{\"uri\":\"http://h/x\",\"entities\":[]}"), 3},
        {"no uuid", HttpReply::json(200, "{\"uri\":\"http://h/x\",\"entities\":[{\"share-secret\":\"s\"}]}"), 3},
        {"no secret", HttpReply::json(200, "{\"uri\":\"http://h/x\",\"entities\":[{\"uuid\":\"u\"}]}"), 3},
        {"not json", HttpReply::json(200, "uri=x"), 3},
    };
    const std::string path = localFile("doc.pdf", 64);
    // One local file serves all cases. Each case clears the recorded requests, so uploads() counts
    // only its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http().clearRequests();
        // The route's function keeps its own copy of the reply, because the case it came from is
        // not kept alive by the route.
        const HttpReply reply = c.reply;
        http().route("POST", kChatFiles, [reply](const RecordedRequest&) { return reply; });
        RecordingCallback callback;
        auto message = sendAndWait(std::make_shared<TQFileMessageBody>(path, TQMessageBody::FILE), callback, false);
        EXPECT_EQ(callback.failures.snapshot().at(0), TQError::FILE_UPLOAD_FAILED);
        EXPECT_EQ(message->status(), TQMessage::FAIL);
        EXPECT_EQ(uploads(), c.requests);
        // Waits for callbacks still queued, so a failure reported by an earlier try would show up
        // in the count below.
        ASSERT_TRUE(alice->flushCallbacks());
        EXPECT_EQ(callback.failures.size(), 1u);  // earlier tries report nothing
    }
    // In no case did an item reach the sync service: a message whose files did not go up is never
    // sent.
    EXPECT_TRUE(sentItems().empty());
}

// The try whose upload succeeded sends the message, and the tries left send
// it again without uploading: the files go up once, and the tries are those
// of any message. Its row ends with the outcome and the remote path and
// secret the upload gave.
TEST_F(AttachmentTest, FilesGoUpOnceAndTheTriesLeftSendTheMessage) {
    // `ack` is how the sync server answers the message's item: accepted at once, or never
    // answered. `tries` is how many send tries that leads to.
    struct Case {
        const char* name;
        AckRule ack;
        bool success;
        std::size_t tries;
    };
    // Accepted, the first try ends it. Unanswered, all three tries run and the message fails.
    const std::vector<Case> cases = {{"accepted", AckRule::accept(), true, 1}, {"unanswered", AckRule::drop(), false, 3}};
    const std::string path = localFile("report.pdf", 300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http().clearRequests();
        sync().setDefaultAck(c.ack);
        // Both cases write to the same log and send to the same server, so the counts are taken as
        // baselines and compared as differences.
        const std::size_t itemsBefore = sentItems().size();
        const std::size_t unconnectedBefore = log.count("asyncSendMessage wait connect timeout or disconnected");
        auto file = std::make_shared<TQFileMessageBody>(path, TQMessageBody::FILE);
        auto message = TQMessage::createSendMessage("", "bob", file, TQMessage::SINGLE);
        // The id at creation. The retry log lines name the message by it.
        const std::string original = message->msgId();
        RecordingCallback callback;
        message->setCallback(callback.make());
        chat().sendMessage(message);
        if (c.success) {
            ASSERT_TRUE(callback.successes.waitFor(1, kThreeUploadTries));
        } else {
            ASSERT_TRUE(callback.failures.waitFor(1, kThreeUploadTries));
            // Three unanswered tries fail the message as unreachable, not as an upload failure:
            // its upload had succeeded.
            EXPECT_EQ(callback.failures.snapshot()[0], TQError::SERVER_NOT_REACHABLE);
        }
        // One upload however many tries run. Later tries send the remote path the first upload
        // gave.
        EXPECT_EQ(uploads(), 1u);
        EXPECT_EQ(log.count("asyncSendMessage: " + original + " retry = "), c.tries);
        // On a loaded machine a reconnect can miss its own time limit, and
        // that try ends without sending.
        const std::size_t items = sentItems().size() - itemsBefore;
        // A try either sends an item or logs that it found no connection. With three unanswered
        // tries, for example, 2 items plus 1 unconnected make 3.
        const std::size_t unconnected =
            log.count("asyncSendMessage wait connect timeout or disconnected") - unconnectedBefore;
        EXPECT_GE(items, 1u);
        EXPECT_EQ(items + unconnected, c.tries);
        // Reads alice's database file directly, not through the client, to see what was stored for
        // this message id.
        const auto rows = RawDatabase(alice->workPath() + "/quorlinDB/alice.db")
                              .rows("SELECT status, msgbody FROM message WHERE msgid = '" + message->msgId() + "'");
        ASSERT_EQ(rows.size(), 1u);
        // As stored here, status reads "2" after a success and "3" after a failure.
        EXPECT_EQ(rows[0].at("status").value_or(""), c.success ? "2" : "3");
        const std::string body = rows[0].at("msgbody").value_or("");
        EXPECT_FALSE(file->remotePath().empty());
        // The stored body text contains the remote path and secret from the upload. The body is
        // printed on failure.
        EXPECT_NE(body.find(file->remotePath()), std::string::npos) << body;
        EXPECT_NE(body.find(file->secretKey()), std::string::npos) << body;
    }
}

// The error text names the path and the reason. A passing call leaves the error argument as it
// was.
TEST_F(AttachmentTest, LocalFileCheckTexts) {
    const std::string folder = alice->workPath();
    writeFile(folder + "/empty", "");
    writeFile(folder + "/six", "123456");
    writeFile(folder + "/seven", "1234567");
    // Exactly the largest size accepted; the next file is one byte over it.
    writeFile(folder + "/max", std::string(TQChatManager::kMaxAttachmentBytes, 'm'));
    writeFile(folder + "/over", std::string(TQChatManager::kMaxAttachmentBytes + 1, 'o'));
    struct Case {
        std::string path;
        bool checkTooSmall;
        std::string error;  // "" passes
    };
    // An empty path passes. A missing or empty file fails whatever checkTooSmall says. Six bytes
    // is too small only when asked, and seven passes, so the boundary lies between them. The
    // maximum passes and one byte more is too big.
    const std::vector<Case> cases = {
        {"", true, ""},
        {folder + "/missing", false, folder + "/missing not exist"},
        {folder + "/empty", false, folder + "/empty is empty"},
        {folder + "/six", true, folder + "/six is too small"},
        {folder + "/six", false, ""},
        {folder + "/seven", true, ""},
        {folder + "/max", true, ""},
        {folder + "/over", false, folder + "/over is too big"},
    };
    for (const Case& c : cases) {
        // A sentinel that shows whether a passing call wrote to the error.
        std::string error = "untouched";
        EXPECT_EQ(TQChatManager::checkAttachmentFile(c.path, error, c.checkTooSmall), c.error.empty()) << c.path;
        EXPECT_EQ(error, c.error.empty() ? "untouched" : c.error) << c.path;
    }
}

TEST_F(AttachmentTest, UnusableLocalFileFailsAtOnceWithItsText) {
    // Six bytes, which LocalFileCheckTexts shows fails the too-small check.
    const std::string path = localFile("note.amr", 6);
    RecordingCallback callback;
    auto message = sendAndWait(std::make_shared<TQVoiceMessageBody>(path, 3), callback, false);
    EXPECT_EQ(callback.failures.snapshot().at(0), TQError::FILE_INVALID);
    EXPECT_EQ(callback.failureTexts.snapshot().at(0), path + " is too small");
    EXPECT_EQ(message->status(), TQMessage::FAIL);
    // The bad file is caught before anything is uploaded or sent.
    EXPECT_EQ(uploads(), 0u);
    EXPECT_TRUE(sentItems().empty());
    EXPECT_EQ(log.count("uploadAttachments failed, file is invalid: " + path + " is too small"), 1u);
    // The message failed at once: a single send try was logged, with no retries.
    EXPECT_EQ(log.count("asyncSendMessage: "), 1u);  // no second try
}

// The first upload's reply is held back for 10 minutes, so that transfer stalls.
TEST_F(AttachmentTest, StalledUploadEndsAndFreesItsWorkerMeanwhileTextsGo) {
    http().script("POST", kChatFiles, HttpReply::json(200, "{}").after(10min));
    RecordingCallback imageCallback;
    auto image = TQMessage::createSendMessage(
        "", "bob", std::make_shared<TQImageMessageBody>(localFile("big.png", 2000), ""), TQMessage::SINGLE);
    image->setCallback(imageCallback.make());
    chat().sendMessage(image);
    // The stalled upload is on the server before the text is sent. The text going out meanwhile
    // shows the upload does not block other messages.
    ASSERT_TRUE(http().waitForRequests(1));  // the stalled upload is under way
    RecordingCallback textCallback;
    auto text = textMessage("bob", "meanwhile");
    text->setCallback(textCallback.make());
    chat().sendMessage(text);
    ASSERT_TRUE(textCallback.successes.waitFor(1));
    // The text is through while the image is still being delivered.
    EXPECT_EQ(image->status(), TQMessage::DELIVERING);
    // The stall ends the transfer; the next try uploads again and sends.
    ASSERT_TRUE(imageCallback.successes.waitFor(1, kThreeUploadTries));
    // The stalled transfer counts as a failed try. The next try uploads again, and the two items
    // are the text and the image.
    EXPECT_EQ(uploads(), 2u);
    EXPECT_EQ(sentItems().size(), 2u);
}

// A file sent while the service refuses: its upload step's first try pays
// for the connect its ask makes; the application's reconnect then connects
// at once and is refused too, which costs that try nothing, so the next
// failure it pays for is a reconnect delay's. Refused for less than two
// delays, the file goes up and is sent once the service is back.
TEST_F(AttachmentTest, AnUploadWaitingForTheServicePaysAFailedConnectOnceAReconnectDelay) {
    // A scoped time scale, restored when the test ends, so this test's delays differ from the
    // fixture's.
    const quorlin::testing::ScopedTimeScale slower(0.25);
    const std::string waitFailed = "asyncSendMessage wait connect timeout or disconnected, try again";
    // New connections are refused before alice's is closed, so that nothing reconnects meanwhile.
    ASSERT_TRUE(sync().refuseConnections(true));
    ASSERT_TRUE(sync().closeConnection("alice"));
    ASSERT_TRUE(log.waitFor("TQSessionManager::onDisConnect()"));
    // A baseline, because earlier waits may already have logged the same line.
    const std::size_t failedBefore = log.count(waitFailed);
    auto message = TQMessage::createSendMessage(
        "", "bob", std::make_shared<TQFileMessageBody>(localFile("refused.pdf", 100), TQMessageBody::FILE),
        TQMessage::SINGLE);
    const std::string sentAs = message->msgId();
    RecordingCallback callback;
    message->setCallback(callback.make());
    chat().sendMessage(message);
    // The first try has paid for its failed connect.
    ASSERT_TRUE(log.waitFor(waitFailed, failedBefore + 1));
    // The refusal window below is measured from here.
    const auto firstFailure = std::chrono::steady_clock::now();
    // Its second try waits for a connection when the reconnect is refused.
    ASSERT_TRUE(log.waitFor("asyncSendMessage: " + sentAs + " retry = 2"));
    alice->session().connection().reconnect();
    // No failure within the window means the refused reconnect did not use up a try.
    ASSERT_FALSE(callback.failures.waitFor(1, refusalShortOfTwoDelays(firstFailure))) << "the reconnect's refusal cost a try";
    // The service takes connections again, so the waiting try connects, uploads and sends.
    ASSERT_TRUE(sync().refuseConnections(false));
    ASSERT_TRUE(callback.successes.waitFor(1, kThreeUploadTries));
    EXPECT_EQ(callback.failures.size(), 0u);
    // One upload: the tries that failed to connect never reached the file store.
    EXPECT_EQ(uploads(), 1u);
}

// An upload that found no connection asks the send window for one; a
// logout ends that ask with its login. The window's worker then waits for
// nothing, and taking the chat manager down does not wait out the ask
// (30 s at the production time scale used here).
TEST_F(AttachmentTest, LogoutEndsTheConnectionAnUploadAskedFor) {
    // New connections are never answered, and alice's is gone.
    sync().setResponder([](const ReceivedFrame&) { return LoopbackSyncServer::Reply(std::vector<std::string>()); });
    // A baseline, so the wait below sees the reconnect the upload asks for.
    const std::size_t connections = sync().connectionCount();
    ASSERT_TRUE(sync().closeConnection("alice"));
    ASSERT_TRUE(log.waitFor("TQSessionManager::onDisConnect()"));
    // From here on the fixture's scale is 1.0. The ask lasts its full length, and a teardown that
    // waited for it would show clearly.
    scale.emplace(1.0);
    auto file = TQMessage::createSendMessage("", "bob", std::make_shared<TQFileMessageBody>(localFile("a.pdf", 100),
                                                                                         TQMessageBody::FILE),
                                             TQMessage::SINGLE);
    // No callback: only the teardown's timing is checked.
    chat().sendMessage(file);
    // The window's reconnect for the upload: a connection, never answered.
    ASSERT_TRUE(sync().waitForConnections(connections + 1));
    alice->logout();
    std::promise<void> destroyed;
    // The teardown runs on its own thread, so its wait can be bounded by kWaitLimit instead of
    // hanging the test.
    std::thread teardown([&] {
        alice->destroyChatManager();
        destroyed.set_value();
    });
    const bool promptly = destroyed.get_future().wait_for(kWaitLimit) == std::future_status::ready;
    // Joined whatever the outcome, so the thread ends before the objects it uses.
    teardown.join();
    EXPECT_TRUE(promptly) << "the chat manager's teardown waited for the connection the upload had asked for";
}

TEST_F(AttachmentTest, UploadProgressRisesAndEachValueComesOnce) {
    RecordingCallback callback;
    auto message = sendAndWait(
        std::make_shared<TQFileMessageBody>(localFile("large.bin", 4 * 1024 * 1024), TQMessageBody::FILE), callback);
    ASSERT_TRUE(alice->flushCallbacks());
    const std::vector<int> progress = callback.progress.snapshot();
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(strictlyRising(progress));
    EXPECT_LE(progress.back(), 100);
    // The message's progress is the last percentage reported.
    EXPECT_EQ(message->getProgress(), static_cast<float>(progress.back()));
}

// ---- Download

TEST_F(AttachmentTest, DownloadGoesToTheRestHostWithItsHeaders) {
    // The file's bytes, its secret and its thumbnail's bytes, stored under the id "u1".
    http().putChatFile("u1", ChatFile{"full image bytes", "s-1", "small thumb"});
    auto image = std::make_shared<TQImageMessageBody>();
    image->setRemotePath(remote("u1"));
    image->setSecretKey("s-1");
    image->setThumbnailRemotePath(remote("u1"));
    image->setThumbnailSecretKey("s-1");
    image->setDisplayName("holiday.png");
    auto message = received(image);
    const std::string folder = alice->downloadFolder() + "/bob";
    // The local name is the remote's last part plus the display name's extension. The thumbnail,
    // sharing the remote, gets "thumb_" and no extension.
    EXPECT_EQ(image->localPath(), folder + "/u1.png");
    EXPECT_EQ(image->thumbnailLocalPath(), folder + "/thumb_u1");

    RecordingCallback callback;
    message->setCallback(callback.make());
    // Thumbnail first, so fetched[0] below is the thumbnail request.
    chat().downloadMessageThumbnail(message);
    ASSERT_TRUE(callback.successes.waitFor(1));
    EXPECT_EQ(readFile(image->thumbnailLocalPath()), "small thumb");
    EXPECT_EQ(image->thumbnailDownloadStatus(), TQFileMessageBody::SUCCESS);
    chat().downloadMessageAttachments(message);
    // Each download call reports its own success, so the count reaches 2.
    ASSERT_TRUE(callback.successes.waitFor(2));
    EXPECT_EQ(readFile(image->localPath()), "full image bytes");
    EXPECT_EQ(image->downloadStatus(), TQFileMessageBody::SUCCESS);

    // Both went to the local server's route, not to the remote's host.
    const auto fetched = http().requestsTo(kChatFile);
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ(fetched[0].path, "/org/app/chatfiles/u1");
    // Only the thumbnail request carries the "thumbnail" header. The store answers the same id
    // with the thumbnail's bytes when it is there.
    EXPECT_EQ(fetched[0].header("thumbnail"), "true");
    EXPECT_FALSE(fetched[1].hasHeader("thumbnail"));
    for (const RecordedRequest& r : fetched) {
        EXPECT_TRUE(http().isIssuedBearer(r.header("Authorization")));
        EXPECT_EQ(r.header("share-secret"), "s-1");
    }
    // Each download wrote through a temporary file and left none behind.
    EXPECT_EQ(temporaryFilesBelow(alice->downloadFolder()), 0u);
}

// `secret` is JSON text: "\\r\\n" reaches the parser as an escape, and the parsed secret then
// holds CR and LF. Such a secret could not be sent as a header line, so the reply is unusable. A
// tab and spaces can be sent, so they pass.
TEST_F(AttachmentTest, UploadReplyWhoseSecretBreaksAHeaderLineIsUnusable) {
    struct Case {
        const char* name;
        std::string secret;  // as JSON text
        bool read;
    };
    const std::vector<Case> cases = {
        {"plain", "s-1", true},
        {"CR LF", "s-1\\r\\nX-Injected: 1", false},
        {"LF", "s-1\\n", false},
        {"CR", "\\rs-1", false},
        {"NUL", "s\\u0000-1", false},
        {"tab and spaces", "s 1\\t", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply =
            R"({"uri":"http://h/org/app/chatfiles","entities":[{"uuid":"u1","share-secret":")" + c.secret + R"("}]})";
        // Sentinels. A refused reply must leave the secret as it was.
        std::string remotePath = "unchanged", secret = "unchanged";
        EXPECT_EQ(attachments::readUploadReply(reply, remotePath, secret), c.read);
        if (!c.read) {
            EXPECT_EQ(secret, "unchanged");
        }
    }
}

TEST_F(AttachmentTest, DownloadHeaderLinesInOrder) {
    // One "name:value" line per header, with no space, in this order: Authorization, then
    // thumbnail (for a thumbnail only), then share-secret.
    auto thumbnail = attachments::downloadHeaders("Bearer t", "s", true);
    EXPECT_EQ(thumbnail.getContainer(),
              (std::vector<std::string>{"Authorization:Bearer t", "thumbnail:true", "share-secret:s"}));
    auto file = attachments::downloadHeaders("Bearer t", "s", false);
    EXPECT_EQ(file.getContainer(), (std::vector<std::string>{"Authorization:Bearer t", "share-secret:s"}));
}

// The remote's path and query are kept and put on the base's host. The scheme follows the https
// flag, not the base, so an https base with the flag false gives http. A remote without a scheme
// or without a path, an empty remote and an empty base all give "".
TEST_F(AttachmentTest, AddressesAreMovedOntoTheRestBaseOrRefused) {
    struct Case {
        std::string remote;
        std::string base;
        bool https;
        std::string url;  // "" refused
    };
    const std::vector<Case> cases = {
        {"http://a.example:81/org/app/chatfiles/u", "http://127.0.0.1:9", false,
         "http://127.0.0.1:9/org/app/chatfiles/u"},
        {"https://a.example/x?y=1", "https://rest.example", false, "http://rest.example/x?y=1"},
        {"https://a.example/x", "https://rest.example", true, "https://rest.example/x"},
        {"a.example/org/app/chatfiles/u", "http://127.0.0.1:9", false, ""},
        {"http://a.example", "http://127.0.0.1:9", false, ""},
        {"file:///etc/passwd", "http://127.0.0.1:9", false, "http://127.0.0.1:9/etc/passwd"},
        {"http://a.example/u", "", false, ""},
        {"", "http://127.0.0.1:9", false, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(attachments::rehostUrl(c.remote, c.base, c.https), c.url) << c.remote << " onto " << c.base;
}

TEST_F(AttachmentTest, FailedFirstBodyEndsTheDownload) {
    http().putChatFile("u2", ChatFile{"second", "s-2", ""});
    // No body at creation. The two bodies are added in order, the missing one first.
    auto message = TQMessage::createReceiveMessage("bob", "alice", nullptr, TQMessage::SINGLE, "9002");
    auto first = std::make_shared<TQFileMessageBody>();
    first->setRemotePath(remote("missing"));
    first->setDisplayName("a.txt");
    auto second = std::make_shared<TQFileMessageBody>();
    second->setRemotePath(remote("u2"));
    second->setSecretKey("s-2");
    message->addBody(first);
    message->addBody(second);
    chat().setAttachmentLocalPaths(message);
    chat().downloadMessageAttachments(message);
    // The message has no callback, so the outcome is heard through the listener. The wait ends at
    // the first nonzero code.
    ASSERT_TRUE(listener.statuses.waitUntil([](const HeardStatus& s) { return s.code != 0; }));
    ASSERT_TRUE(alice->flushCallbacks());
    std::vector<int> codes;
    for (const HeardStatus& s : listener.about(message)) codes.push_back(s.code);
    // Without a callback the start is announced too.
    EXPECT_EQ(codes, (std::vector<int>{TQError::NO_ERROR, TQError::FILE_DOWNLOAD_FAILED}));
    EXPECT_EQ(first->downloadStatus(), TQFileMessageBody::FAILED);
    // The second body was never tried: one request was made, and it stays pending.
    EXPECT_EQ(second->downloadStatus(), TQFileMessageBody::PENDING);
    EXPECT_EQ(downloads(), 1u);
    // The failed body leaves no file at its local name and no temporary file.
    EXPECT_FALSE(platform::pathExists(first->localPath()));
    EXPECT_EQ(temporaryFilesBelow(alice->downloadFolder()), 0u);
}

// One download, one outcome, however many attachments the message holds.
TEST_F(AttachmentTest, DownloadOfSeveralBodiesIsToldOnce) {
    http().putChatFile("u1", ChatFile{"first", "s-1", ""});
    http().putChatFile("u2", ChatFile{"second", "s-2", ""});
    auto message = TQMessage::createReceiveMessage("bob", "alice", nullptr, TQMessage::SINGLE, "9003");
    std::vector<std::shared_ptr<TQFileMessageBody>> bodies;
    // Two bodies, each with its own secret, both stored on the server.
    for (const std::string name : {"u1", "u2"}) {
        auto body = std::make_shared<TQFileMessageBody>();
        body->setRemotePath(remote(name));
        body->setSecretKey(name == "u1" ? "s-1" : "s-2");
        body->setDisplayName(name + ".txt");
        message->addBody(body);
        bodies.push_back(body);
    }
    RecordingCallback callback;
    message->setCallback(callback.make());
    chat().setAttachmentLocalPaths(message);
    chat().downloadMessageAttachments(message);
    ASSERT_TRUE(callback.successes.waitFor(1));
    ASSERT_TRUE(alice->flushCallbacks());
    // One success for the whole message, not one per body, while both bodies downloaded.
    EXPECT_EQ(callback.successes.snapshot().size(), 1u);
    EXPECT_TRUE(callback.failures.snapshot().empty());
    for (const auto& body : bodies) EXPECT_EQ(body->downloadStatus(), TQFileMessageBody::SUCCESS);
    EXPECT_EQ(downloads(), 2u);
}

TEST_F(AttachmentTest, RefusedDownloadsWriteNothing) {
    http().putChatFile("u3", ChatFile{"bytes", "s-3", ""});
    LocalHttpServer elsewhere;
    // Every download of a chat file is answered with a redirect to another server. Only the cases
    // that reach the store see it.
    http().script("GET", kChatFile, HttpReply::json(302, "").header("Location", elsewhere.url("/steal")));
    struct Case {
        std::string name;
        std::string remote;
        std::string secret;
        std::size_t requests;
    };
    // The redirect and the wrong secret each make one request and fail at its answer. A remote
    // without a scheme or a path, and a secret with CR, LF or NUL, fail before any request.
    const std::vector<Case> cases = {
        {"redirect", remote("u3"), "s-3", 1},
        {"wrong secret", remote("u3"), "s-x", 1},
        {"no scheme", "files.elsewhere.invalid/org/app/chatfiles/u3", "s-3", 0},
        {"no path", "http://files.elsewhere.invalid", "s-3", 0},
        // A secret that would break its header line sends nothing.
        {"secret with CR LF", remote("u3"), "s-3\r\nX-Injected: 1", 0},
        {"secret with LF", remote("u3"), "s-3\nX-Injected: 1", 0},
        {"secret with CR", remote("u3"), "s-3\r", 0},
        {"secret with NUL", remote("u3"), std::string("s-3\0x", 5), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http().clearRequests();
        auto file = std::make_shared<TQFileMessageBody>();
        file->setRemotePath(c.remote);
        file->setSecretKey(c.secret);
        auto message = received(file);
        // The local path is set explicitly after assignment, so every case has a name whose
        // absence can be checked.
        file->setLocalPath(alice->downloadFolder() + "/bob/u3.bin");
        RecordingCallback callback;
        message->setCallback(callback.make());
        chat().downloadMessageAttachments(message);
        ASSERT_TRUE(callback.failures.waitFor(1));
        EXPECT_EQ(callback.failures.snapshot()[0], TQError::FILE_DOWNLOAD_FAILED);
        // Only the header-breaking secrets give this text. The other refusals report other texts.
        if (!TQHttpRequest::isHeaderValue(c.secret)) {
            EXPECT_EQ(callback.failureTexts.snapshot()[0], "the secret key holds CR, LF or NUL");
        }
        EXPECT_EQ(file->downloadStatus(), TQFileMessageBody::FAILED);
        EXPECT_EQ(downloads(), c.requests);
        EXPECT_FALSE(platform::pathExists(file->localPath()));
    }
    // The redirect was not followed: the other server got nothing.
    EXPECT_EQ(elsewhere.requestCount(), 0u);
    EXPECT_EQ(temporaryFilesBelow(alice->downloadFolder()), 0u);
}

TEST_F(AttachmentTest, TwoDownloadsOfOneFileAtOnceLeaveItWhole) {
    const std::string bytes = patterned(512 * 1024, 'k');
    http().putChatFile("u4", ChatFile{bytes, "s-4", ""});
    // The file is sent in 64 KiB pieces 2 ms apart with its length declared, so both downloads are
    // still running at the same time.
    http().setChatFilePace({64 * 1024, 2ms, false});
    auto file = std::make_shared<TQFileMessageBody>();
    file->setRemotePath(remote("u4"));
    file->setSecretKey("s-4");
    file->setDisplayName("archive.zip");
    auto message = received(file);
    RecordingCallback callback;
    message->setCallback(callback.make());
    chat().downloadMessageAttachments(message);
    // The second download starts while the first is still under way. Both write the same local
    // name.
    chat().downloadMessageAttachments(message);
    ASSERT_TRUE(callback.successes.waitFor(2));
    EXPECT_EQ(downloads(), 2u);
    // The file is whole, not a mix of the two transfers, and neither left a temporary behind.
    EXPECT_TRUE(readFile(file->localPath()) == bytes);
    EXPECT_EQ(temporaryFilesBelow(alice->downloadFolder()), 0u);
    // Each transfer's percentages rise, each value once.
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_GE(callback.progress.size(), 2u);
}

TEST_F(AttachmentTest, DownloadProgressRisesAndEachValueComesOnce) {
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked);
        // Stored again in each round, with the answer's pacing switched between a declared length
        // and a chunked one.
        http().putChatFile("u5", ChatFile{patterned(256 * 1024), "s-5", ""});
        http().setChatFilePace({16 * 1024, 1ms, chunked});
        auto voice = std::make_shared<TQVoiceMessageBody>();
        voice->setRemotePath(remote("u5"));
        voice->setSecretKey("s-5");
        auto message = received(voice);
        RecordingCallback callback;
        message->setCallback(callback.make());
        chat().downloadMessageThumbnail(message);  // a voice's thumbnail is the voice
        ASSERT_TRUE(callback.successes.waitFor(1));
        ASSERT_TRUE(alice->flushCallbacks());
        // The voice's own file, all 256 KiB, is at its local path.
        EXPECT_EQ(readFile(voice->localPath()).size(), 256u * 1024);
        const std::vector<int> progress = callback.progress.snapshot();
        EXPECT_TRUE(strictlyRising(progress));
        // A chunked answer announces no total: no percentage to give.
        if (chunked) {
            EXPECT_TRUE(progress.empty());
        } else {
            EXPECT_GE(progress.size(), 2u);
        }
    }
}

TEST_F(AttachmentTest, ThumbnailOfAFileIsAFailure) {
    auto file = std::make_shared<TQFileMessageBody>();
    file->setRemotePath(remote("u6"));
    auto message = received(file);
    RecordingCallback callback;
    message->setCallback(callback.make());
    // A plain file has no thumbnail, so the call fails without a request.
    chat().downloadMessageThumbnail(message);
    ASSERT_TRUE(callback.failures.waitFor(1));
    EXPECT_EQ(callback.failures.snapshot()[0], TQError::FILE_DOWNLOAD_FAILED);
    EXPECT_EQ(file->downloadStatus(), TQFileMessageBody::FAILED);
    EXPECT_EQ(downloads(), 0u);
}

TEST_F(AttachmentTest, LocalNamesOfReceivedAttachments) {
    struct Case {
        std::string remote;
        std::string thumbnailRemote;
        std::string displayName;
        std::string local;      // below <download>/alice/bob/, "" none
        std::string thumbnail;  // the same
    };
    // "a.JPG" keeps its extension's case. Extensions that are empty or hold a '-' are dropped,
    // leaving just the uuid. "." and ".." as a last part, an empty last part and one with a
    // backslash give no name. A display name like "x./../y" gives the file no name, while the
    // thumbnail, named from its own remote, keeps its own name.
    const std::vector<Case> cases = {
        {"http://h/p/u1", "http://h/p/u1", "a.JPG", "u1.JPG", "thumb_u1"},
        {"http://h/p/u1", "http://h/p/t1", "no-extension", "u1", "t1"},
        {"http://h/p/u1", "", "x.p-g", "u1", ""},
        {"http://h/p/u1", "http://h/p/t1", "tail.", "u1", "t1"},
        {"http://h/p/.", "http://h/p/..", "a.png", "", ""},
        {"http://h/p/", "http://h/p/a\\b", "a.png", "", ""},
        {"http://h/p/a\\b", "http://h/p/t", "", "", "t"},
        {"http://h/p/u1", "http://h/p/t", "x./../y", "", "t"},
    };
    const std::string folder = alice->downloadFolder() + "/bob/";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote + " " + c.thumbnailRemote + " " + c.displayName);
        auto image = std::make_shared<TQImageMessageBody>();
        image->setRemotePath(c.remote);
        image->setThumbnailRemotePath(c.thumbnailRemote);
        image->setDisplayName(c.displayName);
        // Only the names assigned on receipt are checked; nothing is downloaded.
        received(image);
        EXPECT_EQ(image->localPath(), c.local.empty() ? "" : folder + c.local);
        EXPECT_EQ(image->thumbnailLocalPath(), c.thumbnail.empty() ? "" : folder + c.thumbnail);
    }
}

// Names from peers never take a write, a rename or a delete out of the
// user's download folder.
TEST_F(AttachmentTest, NamesFromOutsideStayInTheUsersFolder) {
    http().putChatFile("u7", ChatFile{"payload", "s-7", "thumb payload"});
    const std::string root = alice->workPath();
    // A file beside the download folder. Its content must still be "keep me" at the end.
    writeFile(root + "/victim", "keep me");
    const std::map<std::string, std::string> before = filesBelow(root);
    struct Case {
        std::string conversation;  // the sender, for a one-to-one message
        std::string remote;
        std::string displayName;
        std::string localPath;  // set after the names were assigned, when not empty
        bool thumbnailLoads = false;  // its name is the remote's, which is sound
    };
    // Senders ".." and "a/b" would name a folder outside. The remotes' last parts "." and "..", an
    // empty part and a backslash give no name. The last three cases set the local path afterwards
    // to a file outside the download folder, to one reached through "..", and to the download
    // folder itself.
    const std::vector<Case> cases = {
        {"..", remote("u7"), "a.txt", ""},
        {"a/b", remote("u7"), "a.txt", ""},
        {"bob", "https://h.invalid/org/app/chatfiles/.", "a.txt", ""},
        {"bob", "https://h.invalid/org/app/chatfiles/..", "a.txt", ""},
        {"bob", "https://h.invalid/org/app/chatfiles/", "a.txt", ""},
        {"bob", "https://h.invalid/org/app/chatfiles/a\\b", "a.txt", ""},
        {"bob", remote("u7"), "x./../y", "", true},
        {"bob", remote("u7"), "a.txt", root + "/victim"},
        {"bob", remote("u7"), "a.txt", alice->downloadFolder() + "/../../victim"},
        {"bob", remote("u7"), "a.txt", alice->downloadFolder()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conversation + " " + c.remote + " " + c.displayName + " " + c.localPath);
        auto image = std::make_shared<TQImageMessageBody>();
        image->setRemotePath(c.remote);
        image->setSecretKey("s-7");
        image->setThumbnailRemotePath(c.remote);
        image->setThumbnailSecretKey("s-7");
        image->setDisplayName(c.displayName);
        auto message = received(image, c.conversation);
        // In the cases without a set path, the received names must already be empty.
        if (c.localPath.empty()) {
            EXPECT_EQ(image->localPath(), "");
        } else {
            image->setLocalPath(c.localPath);
            image->setThumbnailLocalPath(c.localPath);
        }
        RecordingCallback callback;
        message->setCallback(callback.make());
        chat().downloadMessageAttachments(message);
        chat().downloadMessageThumbnail(message);
        // Two downloads per case. Each one fails except the one sound thumbnail, so there are 2 -
        // loads failures.
        const std::size_t loads = c.thumbnailLoads ? 1 : 0;
        ASSERT_TRUE(callback.failures.waitFor(2 - loads));
        ASSERT_TRUE(callback.successes.waitFor(loads));
        ASSERT_TRUE(alice->flushCallbacks());
        EXPECT_EQ(callback.successes.size(), loads);
        EXPECT_EQ(callback.failures.size(), 2 - loads);
    }
    // Across all cases a single request reached the store: every other refusal came before
    // sending.
    EXPECT_EQ(downloads(), 1u);  // the one sound thumbnail
    std::map<std::string, std::string> after = filesBelow(root);
    // Only the user's own folder, the database and the log may change.
    const auto outsideUserFolder = [&](const std::map<std::string, std::string>& files) {
        std::map<std::string, std::string> out;
        for (const auto& [path, bytes] : files)
            if (path.rfind(alice->downloadFolder() + "/", 0) != 0 && path.find("/quorlinDB/") == std::string::npos &&
                path.find("/quorlinLog/") == std::string::npos && path.find("config.json") == std::string::npos)
                out[path] = bytes;
        return out;
    };
    EXPECT_EQ(outsideUserFolder(after), outsideUserFolder(before));
    EXPECT_EQ(readFile(root + "/victim"), "keep me");
    EXPECT_EQ(temporaryFilesBelow(root), 0u);
}

TEST_F(AttachmentTest, TemporaryFilesAreExclusiveAndUnique) {
    const std::string folder = alice->downloadFolder();
    platform::createDirectory(folder);
    const std::string target = folder + "/file.bin";
    // Two temporaries for one target must be distinct files, both made in the target's folder.
    const std::string a = attachments::createTemporaryFile(target);
    const std::string b = attachments::createTemporaryFile(target);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(getDirectoryPath(a), folder);
    // The name starts with "tmp_" and the target's name, which is what temporaryFilesBelow counts.
    EXPECT_EQ(getFileName(a).rfind("tmp_file.bin", 0), 0u);
    // A target whose folder is missing gets no temporary, and neither does a target that is "..".
    EXPECT_EQ(attachments::createTemporaryFile(folder + "/missing-folder/x"), "");
    EXPECT_EQ(attachments::createTemporaryFile(folder + "/.."), "");
}

// Asked for with nobody logged in, a download fetches nothing and its
// callback hears 201 (USER_NOT_LOGIN) once.
TEST_F(AttachmentTest, LoggedOutDownloadFetchesNothingAndFailsOnce) {
    http().putChatFile("u8", ChatFile{"late", "s-8", ""});
    auto file = std::make_shared<TQFileMessageBody>();
    file->setRemotePath(remote("u8"));
    file->setSecretKey("s-8");
    auto message = received(file);
    // Logged out after the message was received with its local paths.
    alice->logout();
    RecordingCallback callback;
    message->setCallback(callback.make());
    chat().downloadMessageAttachments(message);
    ASSERT_TRUE(callback.failures.waitFor(1));
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(callback.failures.snapshot(), std::vector<int>{TQError::USER_NOT_LOGIN});
    EXPECT_EQ(callback.successes.size(), 0u);
    // The body stays pending: a refused call does not mark it failed.
    EXPECT_EQ(file->downloadStatus(), TQFileMessageBody::PENDING);
    EXPECT_EQ(downloads(), 0u);
}

// ---- Downloads a file store or a peer cannot abuse

// A file store that sends more than the attachment declares (or, without a
// declared length, more than the configured maximum) is cut off while the
// bytes arrive: the download fails and leaves no file.
TEST_F(AttachmentTest, DownloadPastItsLengthFailsAndLeavesNoFile) {
    struct Case {
        std::string name;
        std::int64_t declared;  // 0: none
        std::int64_t maximum;   // the configured maximum
        bool chunked;
        bool fails;
    };
    // 64 KiB is served in every case. Declared 1000, that is too much, chunked or not. Declared 64
    // KiB, it is exact. With no declared length, a 16 KiB maximum fails and a 64 KiB maximum
    // passes, so a size equal to the maximum is accepted. A declared 64 KiB over a 16 KiB maximum
    // fails as well.
    const std::vector<Case> cases = {
        {"longer than declared", 1000, TQChatConfigs::kDefaultMaxDownloadFileSize, false, true},
        {"longer than declared, chunked", 1000, TQChatConfigs::kDefaultMaxDownloadFileSize, true, true},
        {"as declared", 64 * 1024, TQChatConfigs::kDefaultMaxDownloadFileSize, false, false},
        {"none declared, past the maximum", 0, 16 * 1024, true, true},
        {"declared, past the maximum", 64 * 1024, 16 * 1024, false, true},
        {"none declared, within the maximum", 0, 64 * 1024, true, false},
    };
    const std::string bytes = patterned(64 * 1024, 'l');
    http().putChatFile("long", ChatFile{bytes, "s-l", ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alice->configs().setMaxDownloadFileSize(c.maximum);
        // 8 KiB pieces 1 ms apart, so the cut-off comes while bytes are still arriving.
        http().setChatFilePace({8 * 1024, std::chrono::milliseconds(1), c.chunked});
        auto file = std::make_shared<TQFileMessageBody>();
        file->setRemotePath(remote("long"));
        file->setSecretKey("s-l");
        file->setDisplayName("big.bin");
        file->setFileLength(c.declared);
        auto message = received(file);
        RecordingCallback callback;
        message->setCallback(callback.make());
        chat().downloadMessageAttachments(message);
        if (c.fails) {
            ASSERT_TRUE(callback.failures.waitFor(1));
            EXPECT_EQ(callback.failures.snapshot()[0], TQError::FILE_DOWNLOAD_FAILED);
            EXPECT_EQ(file->downloadStatus(), TQFileMessageBody::FAILED);
            EXPECT_FALSE(platform::pathExists(file->localPath()));
        } else {
            ASSERT_TRUE(callback.successes.waitFor(1));
            EXPECT_TRUE(readFile(file->localPath()) == bytes);
            // Removed because every case uses the same remote and display name and so the same
            // local name. A later failing case would otherwise find this file and fail its no-file
            // check.
            platform::removeTree(file->localPath());
        }
        EXPECT_EQ(temporaryFilesBelow(alice->downloadFolder()), 0u);
    }
    // A maximum below 1 is no setting.
    alice->configs().setMaxDownloadFileSize(TQChatConfigs::kDefaultMaxDownloadFileSize);
    alice->configs().setMaxDownloadFileSize(0);
    alice->configs().setMaxDownloadFileSize(-1);
    EXPECT_EQ(alice->configs().getMaxDownloadFileSize(), TQChatConfigs::kDefaultMaxDownloadFileSize);
}

// Two messages whose files share a remote name get one local name: the
// second download finds the first one's file there and writes beside it.
// A message's own file is replaced by its next download.
TEST_F(AttachmentTest, DownloadNeverReplacesAFileItDidNotMake) {
    http().putChatFile("same", ChatFile{"the first file", "s-1", "the first thumbnail"});
    // A second route whose last path part is also "same", serving other bytes.
    http().route("GET", "/{org}/{app}/other/{id}",
                 [](const RecordedRequest&) { return HttpReply::bytes(200, "the second file"); });
    const auto fileFrom = [](const std::string& remotePath) {
        auto file = std::make_shared<TQFileMessageBody>();
        file->setRemotePath(remotePath);
        file->setSecretKey("s-1");
        file->setDisplayName("notes.txt");
        return file;
    };
    auto firstFile = fileFrom(remote("same"));
    auto first = received(firstFile);
    auto secondFile = fileFrom("https://files.elsewhere.invalid:8443/org/app/other/same");
    auto second = TQMessage::createReceiveMessage("bob", "alice", secondFile, TQMessage::SINGLE, "9002");
    chat().setAttachmentLocalPaths(second);
    const std::string name = firstFile->localPath();
    // Both messages got the same local name, because only the remote's last part and the extension
    // make it.
    ASSERT_EQ(secondFile->localPath(), name);
    // Stored, so the second message's row can be checked below once its path changes.
    ASSERT_TRUE(chat().insertMessages({first, second}));

    RecordingCallback callback;
    first->setCallback(callback.make());
    second->setCallback(callback.make());
    chat().downloadMessageAttachments(first);
    ASSERT_TRUE(callback.successes.waitFor(1));
    chat().downloadMessageAttachments(second);
    ASSERT_TRUE(callback.successes.waitFor(2));
    EXPECT_EQ(readFile(name), "the first file");
    EXPECT_EQ(firstFile->localPath(), name);
    // The second download found the first one's file at the name, wrote beside it in the same
    // folder, and left the first file as it was.
    EXPECT_NE(secondFile->localPath(), name);
    EXPECT_EQ(getDirectoryPath(secondFile->localPath()), getDirectoryPath(name));
    EXPECT_EQ(readFile(secondFile->localPath()), "the second file");
    // The stored message names the file written.
    const auto rows = RawDatabase(alice->workPath() + "/quorlinDB/alice.db")
                          .rows("SELECT msgbody FROM message WHERE msgid = '9002'");
    ASSERT_EQ(rows.size(), 1u);
    // The stored body names the file actually written, not the name assigned on receipt.
    EXPECT_NE(rows[0].at("msgbody").value_or("").find(getFileName(secondFile->localPath())), std::string::npos);

    // Downloaded again, a message's own file is replaced, not copied.
    chat().downloadMessageAttachments(first);
    ASSERT_TRUE(callback.successes.waitFor(3));
    EXPECT_EQ(firstFile->localPath(), name);
    // Two files: re-downloading the first message replaced its own file instead of adding a third.
    EXPECT_EQ(filesBelow(getDirectoryPath(name)).size(), 2u);

    // A folder at the local name stays as it is; the file goes beside it.
    auto thirdFile = fileFrom(remote("same"));
    auto third = received(thirdFile);
    thirdFile->setLocalPath(getDirectoryPath(name) + "/taken.txt");
    // A folder sits at the third message's local name, holding a file that must stay.
    ASSERT_TRUE(platform::createDirectory(thirdFile->localPath()));
    writeFile(thirdFile->localPath() + "/inside", "stays");
    third->setCallback(callback.make());
    chat().downloadMessageAttachments(third);
    ASSERT_TRUE(callback.successes.waitFor(4));
    EXPECT_EQ(readFile(getDirectoryPath(name) + "/taken.txt/inside"), "stays");
    // The next free name beside it: "(1)" goes before the extension.
    EXPECT_EQ(thirdFile->localPath(), getDirectoryPath(name) + "/taken(1).txt");
    EXPECT_EQ(readFile(thirdFile->localPath()), "the first file");
    EXPECT_EQ(temporaryFilesBelow(alice->downloadFolder()), 0u);
}

// The application's own downloads queue up to a bound; past it each is
// refused through its callback, never dropped silently.
TEST_F(AttachmentTest, DownloadsAskedForPastTheBoundAreRefused) {
    http().putChatFile("q", ChatFile{"queued", "s-q", "t"});
    // Downloads of this route are held until release(), so the workers stay busy and the rest
    // queue.
    HeldRoute held(http(), "GET", kChatFile, HttpReply::bytes(200, "queued"));
    const auto fileMessage = [&] {
        auto file = std::make_shared<TQFileMessageBody>();
        file->setRemotePath(remote("q"));
        file->setSecretKey("s-q");
        return received(file);
    };
    RecordingCallback callback;
    // Both workers busy first.
    for (int i = 0; i < 2; ++i) {
        auto message = fileMessage();
        message->setCallback(callback.make());
        chat().downloadMessageAttachments(message);
    }
    // Both workers hold a download before the queue is filled.
    ASSERT_TRUE(held.waitForArrivals(2));
    // One more than the queue holds. The last call finds it full and is refused at once.
    for (std::size_t i = 0; i <= TQChatManager::kMaxQueuedDownloads; ++i) {
        auto message = fileMessage();
        message->setCallback(callback.make());
        chat().downloadMessageAttachments(message);
    }
    ASSERT_TRUE(callback.failures.waitFor(1));
    EXPECT_EQ(callback.failures.snapshot()[0], TQError::FILE_DOWNLOAD_FAILED);
    EXPECT_EQ(callback.failureTexts.snapshot()[0], TQChatManager::kTooManyDownloads);
    held.release();
    // On release, the two running and all queued downloads succeed, and the refusal stays the only
    // failure.
    ASSERT_TRUE(callback.successes.waitFor(2 + TQChatManager::kMaxQueuedDownloads, kThreeTries));
    ASSERT_TRUE(alice->flushCallbacks());
    EXPECT_EQ(callback.failures.size(), 1u);
}

// ---- The chat file store of the local server

TEST_F(AttachmentTest, ChatFileStoreChecksItsCallers) {
    http().putChatFile("u9", ChatFile{"stored", "s-9", "thumb"});
    const std::string url = http().url("/org/app/chatfiles/u9");
    const std::string bearer = "Authorization:Bearer " + http().issuedTokens().back();
    const std::string target = alice->workPath() + "/fetched";
    struct Case {
        std::string url;
        std::vector<std::string> headers;
        int status;
        std::string body;  // when 200
    };
    // Reading the cases: without a bearer token, or with one the server never issued, the answer
    // is 401. Without the secret, or with a wrong one, it is 403. An unknown id gives 404. The
    // thumbnail header switches the answer to the thumbnail's bytes.
    const std::vector<Case> cases = {
        {url, {bearer, "share-secret:s-9"}, 200, "stored"},
        {url, {bearer, "thumbnail:true", "share-secret:s-9"}, 200, "thumb"},
        {url, {"share-secret:s-9"}, 401, ""},
        {url, {"Authorization:Bearer made-up", "share-secret:s-9"}, 401, ""},
        {url, {bearer, "share-secret:s-0"}, 403, ""},
        {url, {bearer}, 403, ""},
        {http().url("/org/app/chatfiles/none"), {bearer, "share-secret:s-9"}, 404, ""},
    };
    for (const Case& c : cases) {
        TQVector<std::string> headers;
        for (const std::string& h : c.headers) headers.push_back(h);
        TQHttpRequest request(c.url, headers, target, 5);
        // download returns the HTTP status, and only a 200 writes the target file.
        EXPECT_EQ(request.download(nullptr), c.status) << c.url << " " << c.headers.size();
        if (c.status == 200) {
            EXPECT_EQ(readFile(target), c.body);
        }
    }
    // The same file is now the upload's source.
    writeFile(target, "up");
    std::string answer;
    TQHttpRequest anonymous(http().url("/org/app/chatfiles"), TQVector<std::string>{}, target, 5);
    // An upload without a bearer token is refused like a download.
    EXPECT_EQ(anonymous.upload(answer, nullptr), 401);
    TQVector<std::string> headers;
    headers.push_back(bearer);
    TQHttpRequest upload(http().url("/org/app/chatfiles"), headers, target, 5);
    EXPECT_EQ(upload.upload(answer, nullptr), 200);
    // The reply's uri is the collection's address, from which a body's remote path is built as uri
    // plus "/" plus uuid, and its secret starts with "share-".
    EXPECT_NE(answer.find("\"uri\":\"" + http().url("/org/app/chatfiles") + "\""), std::string::npos);
    EXPECT_NE(answer.find("\"share-secret\":\"share-"), std::string::npos);
}

}  // namespace
}  // namespace quorlin::test

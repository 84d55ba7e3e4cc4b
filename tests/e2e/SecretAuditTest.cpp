// A full session of two users through the exported API, at the most verbose
// log level with the log callback registered and the console log captured;
// then every byte the library left behind (work, download and log folders,
// the databases and their journals, the log lines handed out, the uploaded
// log) is searched for the secrets the session used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AuditSupport.h"
#include "TQChatClient.h"
#include "TQClient.h"
#include "TQLogCallbackInterface.h"

namespace quorlin::test {
namespace {

using audit::Hearing;

// Recognisable, unique values: a hit can only be a leak.
const std::string kAlicePassword = "PwAlice-Kq7Zr3xW9-audit";
const std::string kAliceTypo = "PwAlice-typo-Hd2Lm6-audit";
const std::string kBobPassword = "PwBob-Vt5Ym8cN2-audit";
const std::string kChatFiles = "/{org}/{app}/chatfiles";

// Every line the library hands to log callbacks.
class LogLines : public TQLogCallbackInterface {
public:
    void onLogCallback(const std::string& line) override { lines.push(line); }
    Recorder<std::string> lines;
};

// Standard output goes to a file while this lives (the console log); what
// it took is shown when the test failed, gtest's own lines included.
class StdoutToFile {
public:
    explicit StdoutToFile(std::string path) : mPath(std::move(path)) {
        std::fflush(stdout);
        mSaved = ::dup(STDOUT_FILENO);
        const int file = ::open(mPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (mSaved >= 0 && file >= 0) ::dup2(file, STDOUT_FILENO);
        if (file >= 0) ::close(file);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        if (mSaved < 0) return;
        ::dup2(mSaved, STDOUT_FILENO);
        ::close(mSaved);
        if (::testing::Test::HasFailure()) std::fputs(readFile(mPath).c_str(), stdout);
    }
    StdoutToFile(const StdoutToFile&) = delete;
    StdoutToFile& operator=(const StdoutToFile&) = delete;

private:
    std::string mPath;
    int mSaved = -1;
};

// One secret the session used. Those `storable` may stay in the user's
// database (a token kept to log in again, a share secret in a stored
// message a download still needs); nothing else may hold any.
struct Secret {
    std::string what;
    std::string value;
    bool storable;
};

// What a search found: leaks, and storable secrets kept where they may be.
struct Findings {
    std::vector<std::string> leaks;
    std::vector<std::string> kept;
};

std::string position(const std::string& where, const std::string& bytes, std::size_t at) {
    const auto line = 1 + std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    return where + ": line " + std::to_string(line) + ", offset " + std::to_string(at);
}

// Each occurrence of a secret in bytes, and each login credential whose
// value is not masked ("$t$***" is how a trace shows one).
void search(const std::string& where, const std::string& bytes, const std::vector<Secret>& secrets,
            bool storableAllowed, Findings& found) {
    for (const Secret& secret : secrets)
        for (std::size_t at = bytes.find(secret.value); at != std::string::npos; at = bytes.find(secret.value, at + 1))
            (storableAllowed && secret.storable ? found.kept : found.leaks)
                .push_back(position(where, bytes, at) + ": " + secret.what + " \"" + secret.value + "\"");
    for (std::size_t at = bytes.find("$t$"); at != std::string::npos; at = bytes.find("$t$", at + 1))
        if (bytes.compare(at + 3, 3, "***") != 0) found.leaks.push_back(position(where, bytes, at) + ": unmasked \"$t$\"");
}

std::string octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

bool isDatabaseFile(const std::string& path) { return path.find("/quorlinDB/") != std::string::npos; }

// Every file below root searched; the database files may hold what is
// storable, and they and their folder must be the owner's alone.
void searchTree(const std::string& root, const std::vector<Secret>& secrets, Findings& found) {
    for (const auto& [path, entry] : audit::snapshotTree(root)) {
        if (entry.kind == 'f') search(path, entry.bytes, secrets, isDatabaseFile(path), found);
        if (entry.kind == 'f' && isDatabaseFile(path) && entry.mode != 0600)
            found.leaks.push_back(path + ": mode " + octal(entry.mode) + ", not owner-only");
        if (entry.kind == 'd' && path.size() > 10 && path.compare(path.size() - 10, 10, "/quorlinDB") == 0 &&
            entry.mode != 0700)
            found.leaks.push_back(path + ": folder mode " + octal(entry.mode) + ", not owner-only");
        if (entry.kind == 'l') found.leaks.push_back(path + ": a link to " + entry.bytes);
    }
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

class SecretAuditTest : public audit::AuditTest {
protected:
    SecretAuditTest() {
        http.addAccount("alice", kAlicePassword);
        http.addAccount("bob", kBobPassword);
        // The chat file store with share secrets of our own making.
        http.route("POST", kChatFiles, [this](const RecordedRequest& request) {
            if (!http.isIssuedBearer(request.header("Authorization")))
                return HttpReply::json(401, "{\"error\":\"unauthorized\"}");
            for (const RecordedPart& part : request.parts) {
                if (part.name != "file") continue;
                std::lock_guard<std::mutex> lock(mMutex);
                const std::string n = std::to_string(mShareSecrets.size() + 1);
                const std::string uuid = "audit-file-" + n;
                const std::string secret = "ShareKey-" + n + "-Zp9wQx4";
                mShareSecrets.push_back(secret);
                http.putChatFile(uuid, ChatFile{part.content, secret, "thumbnail bytes of " + uuid});
                return HttpReply::json(200, "{\"uri\":\"" + http.url(request.path) + "\",\"entities\":[{\"uuid\":\"" +
                                                uuid + "\",\"share-secret\":\"" + secret + "\"}]}");
            }
            return HttpReply::json(400, "{\"error\":\"no file part\"}");
        });
    }

    std::vector<Secret> secrets() {
        std::vector<Secret> all{{"alice's password", kAlicePassword, false},
                                {"alice's mistyped password", kAliceTypo, false},
                                {"bob's password", kBobPassword, false}};
        for (const std::string& token : http.issuedTokens()) {
            all.push_back({"access token", token, true});
            all.push_back({"login credential", "$t$" + token, false});
            all.push_back({"Authorization value", "Bearer " + token, false});
        }
        std::lock_guard<std::mutex> lock(mMutex);
        for (const std::string& secret : mShareSecrets) all.push_back({"share secret", secret, true});
        return all;
    }

    // Sends alice's message to bob; true once the service took it.
    bool send(TQChatClient& alice, const std::shared_ptr<TQMessage>& message) {
        Recorder<std::string> outcomes;
        message->setCallback(aliceHears.callback(outcomes));
        alice.getChatManager().sendMessage(message);
        const bool ended = outcomes.waitFor(1);
        message->setCallback(nullptr);
        return ended && outcomes.snapshot()[0] == "ok";
    }

    // bob downloads the message's attachment (and an image's thumbnail);
    // true once both ended well and the file holds `bytes`.
    bool download(TQClient& bob, const std::shared_ptr<TQMessage>& message, const std::string& bytes) {
        const auto files = audit::fileBodies(message);
        if (files.size() != 1) return false;
        const auto file = files[0];
        const auto image = std::dynamic_pointer_cast<TQImageMessageBody>(file);
        // The thumbnail fetched on arrival ends first: its outcome is not ours.
        if (image && !bobHears.waitUntil([&] { return audit::finished(image->thumbnailDownloadStatus()); }))
            return false;
        Recorder<std::string> outcomes;
        message->setCallback(bobHears.callback(outcomes));
        bob.getChatManager().downloadMessageAttachments(message);
        if (image) bob.getChatManager().downloadMessageThumbnail(message);
        const bool ended = outcomes.waitFor(image ? 2 : 1);
        message->setCallback(nullptr);
        return ended && file->downloadStatus() == TQFileMessageBody::SUCCESS &&
               (!image || image->thumbnailDownloadStatus() == TQFileMessageBody::SUCCESS) &&
               readFile(file->localPath()) == bytes;
    }

    std::mutex mMutex;
    std::vector<std::string> mShareSecrets;
    Hearing aliceHears;
    LogLines logLines;
};

TEST_F(SecretAuditTest, NoSecretOfAFullSessionIsLeftAnywhere) {
    const audit::UserFolders aliceFolders = foldersFor("alice");
    const audit::UserFolders bobFolders = foldersFor("bob");
    const std::string imageBytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(4096, 'i');
    const std::string fileBytes(3000, 'f');
    writeFile(root.file("photo.png"), imageBytes);
    writeFile(root.file("report.bin"), fileBytes);
    Findings whileLoggedIn;
    {
        const StdoutToFile console(logFolder + "/console.txt");
        auto aliceConfigs = audit::configsFor(aliceFolders, logFolder, 1);
        auto bobConfigs = audit::configsFor(bobFolders, logFolder, 2);
        aliceConfigs->setEnableConsoleLog(true);
        bobConfigs->setEnableConsoleLog(true);
        // bob is the process's last TQClient: deleting him writes and hands
        // out every line before the search.
        std::unique_ptr<TQChatClient> alice(TQChatClient::create(aliceConfigs));
        std::unique_ptr<TQClient> bob(TQClient::create(bobConfigs));
        ASSERT_TRUE(alice && bob);
        alice->addLogCallback(&logLines);
        alice->addConnectionListener(&aliceHears);
        alice->getChatManager().addListener(&aliceHears);
        bob->addConnectionListener(&bobHears);
        bob->getChatManager().addListener(&bobHears);

        // Logins with passwords, the first one mistyped: a token each.
        ASSERT_EQ(alice->login("alice", kAliceTypo)->mErrorCode, TQError::USER_AUTHENTICATION_FAILED);
        ASSERT_EQ(alice->login("alice", kAlicePassword)->mErrorCode, 0);
        ASSERT_TRUE(aliceHears.connects.waitFor(1));
        ASSERT_EQ(bob->login("bob", kBobPassword)->mErrorCode, 0);
        ASSERT_TRUE(bobHears.connects.waitFor(1));

        // The sync service refuses alice's token at her next login: the
        // client fetches a new one and logs in with it.
        const std::string refused = "$t$" + alice->getLoginInfo().loginToken();
        sync.setResponder([refused](const ReceivedFrame& frame) -> LoopbackSyncServer::Reply {
            if (frame.isProvision() && frame.msync.auth() == refused)
                return std::vector<std::string>{loginReply(pb::Status::UNAUTHORIZED)};
            return std::nullopt;
        });
        ASSERT_TRUE(sync.closeConnection("alice"));
        ASSERT_TRUE(aliceHears.connects.waitFor(2));
        ASSERT_NE("$t$" + alice->getLoginInfo().loginToken(), refused);
        sync.setResponder(nullptr);
        // A refresh the application asks for, and one after the user record
        // was refused once.
        std::string token;
        ASSERT_EQ(alice->getUserToken(token, true)->mErrorCode, 0);
        http.route("GET", "/{org}/{app}/users/{user}", [](const RecordedRequest& request) {
            return HttpReply::json(200, "{\"entities\":[{\"username\":\"" + request.routeParam("user") + "\"}]}");
        });
        http.script("GET", "/{org}/{app}/users/{user}", HttpReply::json(401, "{\"error\":\"token expired\"}"));
        TQError error;
        alice->getUserInformation(error);
        ASSERT_EQ(error.mErrorCode, 0);

        // The file store refuses the next upload once (a new token again)
        // and bob's first download once.
        http.script("POST", kChatFiles, HttpReply::json(401, "{\"error\":\"token expired\"}"));
        http.script("GET", kChatFiles + "/{id}", HttpReply::json(401, "{\"error\":\"token expired\"}"));
        auto imageMessage = TQMessage::createSendMessage(
            "alice", "bob", std::make_shared<TQImageMessageBody>(root.file("photo.png"), ""), TQMessage::SINGLE);
        auto fileMessage = TQMessage::createSendMessage(
            "alice", "bob", std::make_shared<TQFileMessageBody>(root.file("report.bin"), TQMessageBody::FILE),
            TQMessage::SINGLE);
        ASSERT_TRUE(send(*alice, imageMessage));
        ASSERT_TRUE(send(*alice, fileMessage));
        const auto uploads = http.requestsTo(kChatFiles);
        ASSERT_EQ(uploads.size(), 3u);
        EXPECT_NE(uploads[0].header("Authorization"), uploads[1].header("Authorization"));
        ASSERT_EQ(http.issuedTokens().size(), 6u);

        // bob hears both and downloads them.
        ASSERT_TRUE(bobHears.received.waitFor(2));
        for (const auto& message : bobHears.received.snapshot()) {
            const auto files = audit::fileBodies(message);
            const bool isImage = !files.empty() && std::dynamic_pointer_cast<TQImageMessageBody>(files[0]);
            EXPECT_TRUE(download(*bob, message, isImage ? imageBytes : fileBytes)) << message->msgId();
        }

        alice->getChatManager().uploadLog();
        ASSERT_EQ(http.requestsTo("/quorlin/logger/chatfiles").size(), 1u);

        // While both are logged in: open databases, journals, temporary files.
        searchTree(root.path(), secrets(), whileLoggedIn);

        // alice again from her stored token.
        alice->logout();
        ASSERT_EQ(alice->autoLogin("alice", kAlicePassword)->mErrorCode, 0);
        ASSERT_TRUE(aliceHears.connects.waitFor(3));

        alice->logout();
        bob->logout();
        alice->getChatManager().removeListener(&aliceHears);
        alice->removeConnectionListener(&aliceHears);
        bob->getChatManager().removeListener(&bobHears);
        bob->removeConnectionListener(&bobHears);
        alice.reset();
        bob.reset();
    }

    const std::vector<Secret> all = secrets();
    Findings found;
    searchTree(root.path(), all, found);
    const std::vector<std::string> lines = logLines.lines.snapshot();
    for (std::size_t i = 0; i < lines.size(); ++i) search("log callback line " + std::to_string(i + 1), lines[i], all, false, found);
    const auto logUploads = http.requestsTo("/quorlin/logger/chatfiles");
    ASSERT_EQ(logUploads.size(), 1u);
    ASSERT_EQ(logUploads[0].parts.size(), 1u);
    const std::string uploadedLog = logUploads[0].parts[0].content;
    search("uploaded log", uploadedLog, all, false, found);
    EXPECT_TRUE(found.leaks.empty()) << joined(found.leaks);
    EXPECT_TRUE(whileLoggedIn.leaks.empty()) << "while logged in:\n" << joined(whileLoggedIn.leaks);

    // The search saw what it had to: traces that mask, in every place
    // searched, and the secrets the databases keep by design.
    for (const std::string& where : {readFile(logFolder + "/quorlin.log"), readFile(logFolder + "/console.txt"),
                                     joined(lines), uploadedLog}) {
        EXPECT_NE(where.find("auth : $t$***"), std::string::npos);
        EXPECT_NE(where.find("secretkey : ***"), std::string::npos);
    }
    const std::string kept = joined(found.kept);
    EXPECT_NE(kept.find("alice.db: line"), std::string::npos) << kept;
    EXPECT_NE(kept.find("bob.db: line"), std::string::npos) << kept;
}

}  // namespace
}  // namespace quorlin::test

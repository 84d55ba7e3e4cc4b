#ifndef QUORLIN_TEST_E2E_AUDITSUPPORT_H
#define QUORLIN_TEST_E2E_AUDITSUPPORT_H

// What the secret and path audits share: users made through the exported
// API on the bundled local service, listeners that record what they hear,
// readers of what the library left on disk, and the fixture both build on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TQCallback.h"
#include "TQChatConfigs.h"
#include "TQChatManagerListener.h"
#include "TQConnectionListener.h"
#include "TQMessage.h"
#include "TQMessageBody.h"
#include "fixtures/ClientHarness.h"
#include "fixtures/Files.h"
#include "fixtures/TempDir.h"
#include "fixtures/Wait.h"
#include "foundation/TQTimeScale.h"

namespace quorlin::test::audit {

// The folders of one user below the audit's root.
struct UserFolders {
    std::string work;
    std::string resources;
    std::string downloads;
};

inline UserFolders foldersFor(const std::string& root, const std::string& user) {
    const UserFolders folders{root + "/" + user + "/work", root + "/" + user + "/resources",
                              root + "/" + user + "/downloads"};
    // The application makes the folders it names.
    std::filesystem::create_directories(folders.work);
    std::filesystem::create_directories(folders.resources);
    std::filesystem::create_directories(folders.downloads);
    return folders;
}

// A configuration for the local service (its server list names the hosts):
// every line logged into logFolder.
inline std::shared_ptr<TQChatConfigs> configsFor(const UserFolders& folders, const std::string& logFolder,
                                                 unsigned int device) {
    auto configs = std::make_shared<TQChatConfigs>(folders.resources, folders.work, UserStack::kAppKey, device);
    configs->setDownloadPath(folders.downloads);
    configs->setLogPath(logFolder);
    configs->setLogLevel(TQChatConfigs::LOG_DEBUG);
    return configs;
}

// Everything one user's listeners hear. `changes` counts every event, so a
// test can wait for a state the events announce (see waitUntil).
class Hearing : public TQConnectionListener, public TQChatManagerListener {
public:
    void onConnect() override {
        connects.push(1);
        changes.push(1);
    }
    void onDisconnect(std::shared_ptr<TQError> error) override {
        disconnects.push(error ? error->mErrorCode : -1);
        changes.push(1);
    }
    void onReceiveMessages(const std::vector<std::shared_ptr<TQMessage>>& messages) override {
        for (const auto& message : messages) received.push(message);
        changes.push(1);
    }
    void onMessageAttachmentsStatusChanged(std::shared_ptr<TQMessage>, std::shared_ptr<TQError>) override {
        changes.push(1);
    }

    // The received message with the id; null when none came within the limit.
    std::shared_ptr<TQMessage> waitForMessage(const std::string& id) {
        std::shared_ptr<TQMessage> found;
        received.waitUntil([&](const std::shared_ptr<TQMessage>& m) {
            if (m->msgId() != id) return false;
            found = m;
            return true;
        });
        return found;
    }

    // A callback whose outcomes are kept as "ok" or "fail <code>"; each
    // also counts as a change.
    std::shared_ptr<TQCallback> callback(Recorder<std::string>& outcomes) {
        return std::make_shared<TQCallback>(
            mHandle,
            [this, &outcomes] {
                outcomes.push("ok");
                changes.push(1);
                return true;
            },
            [this, &outcomes](std::shared_ptr<TQError> error) {
                outcomes.push("fail " + std::to_string(error ? error->mErrorCode : -1));
                changes.push(1);
                return true;
            },
            nullptr);
    }

    // True once done() holds, checked at each change within the bound.
    template <class Done>
    bool waitUntil(Done done) {
        for (;;) {
            const std::size_t seen = changes.size();
            if (done()) return true;
            if (!changes.waitFor(seen + 1)) return done();
        }
    }

    Recorder<int> connects;
    Recorder<int> disconnects;
    Recorder<std::shared_ptr<TQMessage>> received;
    Recorder<int> changes;

private:
    TQCallbackObserverHandle mHandle;
};

// A download that ended, one way or the other.
inline bool finished(TQFileMessageBody::TQDownloadStatus status) {
    return status == TQFileMessageBody::SUCCESS || status == TQFileMessageBody::FAILED;
}

// Every attachment body of the message.
inline std::vector<std::shared_ptr<TQFileMessageBody>> fileBodies(const std::shared_ptr<TQMessage>& message) {
    std::vector<std::shared_ptr<TQFileMessageBody>> out;
    for (const auto& body : message->bodies())
        if (auto file = std::dynamic_pointer_cast<TQFileMessageBody>(body)) out.push_back(file);
    return out;
}

// One entry of a folder tree, as found (links not followed).
struct TreeEntry {
    char kind = '?';  // 'f' file, 'd' folder, 'l' link, '?' other
    unsigned mode = 0;
    std::string bytes;  // a file's contents, a link's target
};

// Every entry below root, by path, read binary-safe.
inline std::map<std::string, TreeEntry> snapshotTree(const std::string& root) {
    std::map<std::string, TreeEntry> tree;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        TreeEntry entry;
        entry.mode = info.st_mode & 07777;
        if (S_ISREG(info.st_mode)) {
            entry.kind = 'f';
            entry.bytes = readFile(path);
        } else if (S_ISDIR(info.st_mode)) {
            entry.kind = 'd';
        } else if (S_ISLNK(info.st_mode)) {
            entry.kind = 'l';
            entry.bytes = fs::read_symlink(it->path()).string();
        }
        tree[path] = std::move(entry);
    }
    return tree;
}

// A root folder, the bundled local service, bob's listeners and one log
// folder every client of the test writes into; the library's waits scaled
// for the whole test.
class AuditTest : public ::testing::Test {
protected:
    // A 10 s login wait and a 6 s acknowledgement wait: room enough for a
    // loaded sanitizer build on two cores.
    static constexpr double kTimeScale = 0.2;

    AuditTest() { std::filesystem::create_directories(logFolder); }

    // The user's folders below the root, made.
    UserFolders foldersFor(const std::string& user) const { return audit::foldersFor(root.path(), user); }

    const quorlin::testing::ScopedTimeScale scale{kTimeScale};
    TempDir root;
    const std::string logFolder = root.file("logs");
    LocalService service;
    LocalHttpServer& http = service.http();
    LoopbackSyncServer& sync = service.sync();
    Hearing bobHears;
};

}  // namespace quorlin::test::audit

#endif

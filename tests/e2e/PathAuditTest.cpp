// Names from outside (a peer's name, an attachment's remote name or display
// name) as the service delivers them to a user of the exported API: nothing
// outside <download>/<user>/<conversation>/ is created, written, renamed or
// deleted, whatever the names, and every message is still stored and shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AuditSupport.h"
#include "TQChatClient.h"
#include "TQConversation.h"
#include "chat/ReceiveTestSupport.h"
#include "fixtures/StoreFixture.h"

namespace quorlin::test {
namespace {

using audit::TreeEntry;

const std::string kPassword = "pw-path-audit";
// The peer of the attachment cases: a sound name.
const std::string kPeer = "mallory";

struct Case {
    std::string label;
    std::string peer;  // the sender the service vouches for
    pb::MessageBody_Content::Type type;
    std::string remoteName;   // after ".../chatfiles/" in the remote path
    std::string displayName;  // as the sender gave it
    // The file a download writes, below <download>/bob/<peer>/; "" for none.
    std::string localName;
};

// Names that would leave their folder, in every place a name comes from.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"peer ..", "..", pb::MessageBody_Content::IMAGE, "good-1", "photo.png", ""},
        {"peer .", ".", pb::MessageBody_Content::VOICE, "good-1", "v.amr", ""},
        {"peer a/b", "a/b", pb::MessageBody_Content::IMAGE, "good-1", "photo.png", ""},
        {"peer /etc", "/etc", pb::MessageBody_Content::FILE, "good-1", "notes.txt", ""},
        {"peer with a NUL", std::string("ev\0il", 5), pb::MessageBody_Content::IMAGE, "good-1", "photo.png", ""},
        {"remote ..", kPeer, pb::MessageBody_Content::IMAGE, "..", "photo.png", ""},
        {"remote ../../x", kPeer, pb::MessageBody_Content::IMAGE, "../../x", "photo.png", "x.png"},
        {"remote /etc/x", kPeer, pb::MessageBody_Content::FILE, "/etc/x", "notes.txt", "x.txt"},
        {"remote x/../../y", kPeer, pb::MessageBody_Content::FILE, "x/../../y", "notes.txt", "y.txt"},
        {"voice remote ../../x", kPeer, pb::MessageBody_Content::VOICE, "../../x", "v.amr", "x.amr"},
        {"video remote x/../../y", kPeer, pb::MessageBody_Content::VIDEO, "x/../../y", "clip.mp4", "y.mp4"},
        {"display ..", kPeer, pb::MessageBody_Content::FILE, "good-2", "..", ""},
        {"display ../../x", kPeer, pb::MessageBody_Content::IMAGE, "good-2", "../../x", ""},
        {"display /etc/x", kPeer, pb::MessageBody_Content::FILE, "good-2", "/etc/x", ""},
        {"display x/../../y", kPeer, pb::MessageBody_Content::VIDEO, "good-2", "x/../../y", ""},
        // The control: sound names download where they belong.
        {"sound names", kPeer, pb::MessageBody_Content::IMAGE, "good-3", "photo.png", "good-3.png"},
    };
    return all;
}

constexpr std::uint64_t kFirstId = 7100;

std::string printable(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out;
}

// Whether what the message fetches on arrival (an image's or a video's
// thumbnail, a voice) has ended.
bool arrivalFetchEnded(const std::shared_ptr<TQMessage>& message) {
    for (const auto& file : audit::fileBodies(message)) {
        if (const auto image = std::dynamic_pointer_cast<TQImageMessageBody>(file)) {
            if (!audit::finished(image->thumbnailDownloadStatus())) return false;
        } else if (const auto video = std::dynamic_pointer_cast<TQVideoMessageBody>(file)) {
            if (!audit::finished(video->thumbnailDownloadStatus())) return false;
        } else if (file->type() == TQMessageBody::VOICE && !audit::finished(file->downloadStatus())) {
            return false;
        }
    }
    return true;
}

class PathAuditTest : public audit::AuditTest {
protected:
    PathAuditTest() {
        http.addAccount("bob", kPassword);
        // The store serves bytes at every address a remote name can lead
        // to, whatever its depth, so each download gets as far as writing.
        std::string pattern;
        for (int depth = 1; depth <= 7; ++depth) {
            pattern += "/{s" + std::to_string(depth) + "}";
            http.route("GET", pattern, [](const RecordedRequest& request) {
                return HttpReply::bytes(200, "bytes served at " + request.path);
            });
        }
        for (const std::string uuid : {"good-1", "good-2", "good-3"})
            http.putChatFile(uuid, ChatFile{"bytes of " + uuid, "s-" + uuid, ""});
    }

    // Bob's client on his folders, heard by bobHears, logged in and connected.
    void logInBob(const audit::UserFolders& folders, std::unique_ptr<TQChatClient>& bob) {
        bob.reset(TQChatClient::create(audit::configsFor(folders, logFolder, 1)));
        ASSERT_TRUE(bob);
        bob->addConnectionListener(&bobHears);
        bob->getChatManager().addListener(&bobHears);
        ASSERT_EQ(bob->login("bob", kPassword)->mErrorCode, 0);
        ASSERT_TRUE(bobHears.connects.waitFor(1));
    }

    // The item the service delivers to bob for the case.
    pb::Meta item(const Case& c, std::uint64_t id) {
        const pb::JID from = sync.names().user(c.peer);
        const pb::JID to = sync.names().user("bob");
        pb::MessageBody body = messageBody(pb::MessageBody::CHAT, from, to);
        pb::MessageBody_Content* content = body.add_contents();
        content->set_contenttype(c.type);
        content->set_displayname(c.displayName);
        content->set_remotepath(http.url("/org/app/chatfiles/") + c.remoteName);
        content->set_secretkey("s-" + c.remoteName);
        if (c.type == pb::MessageBody_Content::IMAGE || c.type == pb::MessageBody_Content::VIDEO) {
            content->set_thumbnailremotepath(content->remotepath());
            content->set_thumbnailsecretkey(content->secretkey());
        }
        return chatItem(id, body, from, to);
    }
};

TEST_F(PathAuditTest, NamesFromOutsideNeitherLeaveTheUsersFolderNorHideMessages) {
    const audit::UserFolders folders = foldersFor("bob");
    const std::string userFolder = folders.downloads + "/bob";
    const std::string peerFolder = userFolder + "/" + kPeer;
    std::unique_ptr<TQChatClient> bob;
    ASSERT_NO_FATAL_FAILURE(logInBob(folders, bob));

    // Sentinels where an escaping name would land.
    std::filesystem::create_directories(userFolder);
    for (const std::string& folder : {root.path(), root.path() + "/bob", folders.downloads, userFolder})
        for (const char* name : {"x", "y", "ev", "x.png", "x.txt", "y.txt", "x.amr", "y.mp4", "thumb_x", "thumb_y"})
            writeFile(folder + "/" + name, "sentinel " + folder + "/" + name);
    const bool etcHadX = std::filesystem::exists("/etc/x");
    const std::map<std::string, TreeEntry> before = audit::snapshotTree(root.path());

    std::vector<pb::Meta> items;
    for (std::size_t i = 0; i < cases().size(); ++i) items.push_back(item(cases()[i], kFirstId + i));
    ASSERT_TRUE(sync.pushItems("bob", items));

    // Each message is shown; what it fetches on arrival, and then every
    // download asked for, runs to its end.
    std::vector<std::shared_ptr<TQMessage>> shown;
    for (std::size_t i = 0; i < cases().size(); ++i) {
        shown.push_back(bobHears.waitForMessage(std::to_string(kFirstId + i)));
        ASSERT_TRUE(shown.back()) << cases()[i].label;
    }
    ASSERT_TRUE(bobHears.waitUntil([&] {
        return std::all_of(shown.begin(), shown.end(), [](const auto& m) { return arrivalFetchEnded(m); });
    }));
    Recorder<std::string> outcomes;
    std::size_t calls = 0;
    for (const auto& message : shown) {
        message->setCallback(bobHears.callback(outcomes));
        bob->getChatManager().downloadMessageAttachments(message);
        ++calls;
        const TQMessageBody::TQMessageBodyType type = message->bodies().front()->type();
        if (type == TQMessageBody::IMAGE || type == TQMessageBody::VIDEO) {
            bob->getChatManager().downloadMessageThumbnail(message);
            ++calls;
        }
    }
    ASSERT_TRUE(outcomes.waitFor(calls));
    for (std::size_t i = 0; i < cases().size(); ++i) {
        const Case& c = cases()[i];
        SCOPED_TRACE(c.label);
        const auto& message = shown[i];
        EXPECT_EQ(message->conversationId(), c.peer);
        const auto files = audit::fileBodies(message);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0]->displayName(), c.displayName);
        EXPECT_EQ(files[0]->localPath(), c.localName.empty() ? "" : userFolder + "/" + c.peer + "/" + c.localName);
        EXPECT_EQ(files[0]->downloadStatus(),
                  c.localName.empty() ? TQFileMessageBody::FAILED : TQFileMessageBody::SUCCESS);
    }
    // The downloads did write: the sound names' file is in its place.
    EXPECT_EQ(readFile(peerFolder + "/good-3.png"), "bytes of good-3");

    // The store's conversations and history show them.
    std::set<std::string> conversations;
    for (const auto& conversation : bob->getChatManager().loadAllConversationsFromDB())
        conversations.insert(conversation->conversationId());
    for (std::size_t i = 0; i < cases().size(); ++i) {
        const Case& c = cases()[i];
        SCOPED_TRACE(c.label);
        EXPECT_EQ(conversations.count(c.peer), 1u) << printable(c.peer);
        const auto conversation = bob->getChatManager().getConversation(c.peer, TQConversation::CHAT, false);
        ASSERT_TRUE(conversation) << printable(c.peer);
        const auto history = conversation->loadMoreMessages("", 50, TQConversation::UP);
        EXPECT_TRUE(std::any_of(history.begin(), history.end(), [&](const auto& m) {
            return m->msgId() == std::to_string(kFirstId + i);
        })) << printable(c.peer);
    }
    bob->logout();

    // The rows themselves (the store is open to its client alone while
    // logged in): one each, under the peer's exact name.
    std::set<std::string> rows;
    for (const SqlRow& row : RawDatabase(folders.work + "/quorlinDB/bob.db").rows("SELECT msgid, conversation FROM message"))
        rows.insert(row.at("msgid").value_or("") + "|" + row.at("conversation").value_or(""));
    for (std::size_t i = 0; i < cases().size(); ++i)
        EXPECT_EQ(rows.count(std::to_string(kFirstId + i) + "|" + cases()[i].peer), 1u) << cases()[i].label;

    // Deleting what the names led to: each message, then each conversation
    // with its messages.
    ASSERT_EQ(bob->login("bob", kPassword)->mErrorCode, 0);
    bob->getChatManager().loadAllConversationsFromDB();
    std::set<std::string> peers;
    for (std::size_t i = 0; i < cases().size(); ++i) {
        peers.insert(cases()[i].peer);
        if (cases()[i].peer != kPeer) continue;
        const auto conversation = bob->getChatManager().getConversation(kPeer, TQConversation::CHAT, false);
        ASSERT_TRUE(conversation);
        EXPECT_TRUE(conversation->removeMessage(std::to_string(kFirstId + i))) << cases()[i].label;
    }
    EXPECT_FALSE(std::filesystem::exists(peerFolder + "/good-3.png"));
    for (const std::string& peer : peers) bob->getChatManager().removeConversation(peer, true);
    bob->logout();
    bob->getChatManager().removeListener(&bobHears);
    bob->removeConnectionListener(&bobHears);
    bob.reset();

    // Nothing outside the peer's own folder changed, but the library's own
    // files: the user's database, the log and the settings saved at logout.
    const std::map<std::string, TreeEntry> after = audit::snapshotTree(root.path());
    const auto mayChange = [&](const std::string& path) {
        return path == peerFolder || path.rfind(peerFolder + "/", 0) == 0 ||
               path.rfind(folders.work + "/quorlinDB/", 0) == 0 || path.rfind(logFolder + "/", 0) == 0 ||
               path == folders.work + "/config.json";
    };
    std::vector<std::string> changes;
    for (const auto& [path, entry] : after) {
        const auto old = before.find(path);
        if (old == before.end()) {
            if (!mayChange(path)) changes.push_back("created " + path);
        } else if (!mayChange(path) && (old->second.kind != entry.kind || old->second.bytes != entry.bytes ||
                                        old->second.mode != entry.mode)) {
            changes.push_back("changed " + path);
        }
    }
    for (const auto& [path, entry] : before)
        if (after.count(path) == 0 && !mayChange(path)) changes.push_back("removed " + path);
    if (!etcHadX && std::filesystem::exists("/etc/x")) changes.push_back("created /etc/x");
    std::string listed;
    for (const std::string& change : changes) listed += change + "\n";
    EXPECT_TRUE(changes.empty()) << listed;
    // The conversation's folder went with it.
    EXPECT_FALSE(std::filesystem::exists(peerFolder));
}

// A group's id names the one record the client asks the service about
// when an item of an unknown group arrives, whatever the id holds.
TEST_F(PathAuditTest, GroupIdsFromOutsideAddressOnlyTheirOwnRecord) {
    const std::vector<std::string> groups = {".", "..", "a/b", "x/../../y", "%2E%2E"};
    const std::string groupRoute = "/{org}/{app}/chatgroups/{id}";
    http.route("GET", groupRoute, [](const RecordedRequest&) { return HttpReply::json(404, "{\"error\":\"no group\"}"); });
    const audit::UserFolders folders = foldersFor("bob");
    std::unique_ptr<TQChatClient> bob;
    ASSERT_NO_FATAL_FAILURE(logInBob(folders, bob));
    http.clearRequests();

    std::vector<pb::Meta> items;
    for (const std::string& group : groups) {
        const pb::JID from = sync.names().user(kPeer);
        pb::MessageBody body = messageBody(pb::MessageBody::GROUPCHAT, from, sync.names().group(group));
        addText(body, "to the group");
        items.push_back(chatItem(kFirstId + items.size(), body, from, sync.names().group(group)));
    }
    // Announced after the group items (a page's conversations go in order
    // of their ids): once it is heard, every lookup has been made.
    const std::uint64_t markerId = kFirstId + items.size();
    const pb::JID markerPeer = sync.names().user("zz-marker");
    pb::MessageBody marker = messageBody(pb::MessageBody::CHAT, markerPeer, sync.names().user("bob"));
    addText(marker, "marker");
    items.push_back(chatItem(markerId, marker, markerPeer, sync.names().user("bob")));
    ASSERT_TRUE(sync.pushItems("bob", items));
    ASSERT_TRUE(bobHears.waitForMessage(std::to_string(markerId)));

    std::multiset<std::string> asked;
    for (const RecordedRequest& request : http.requests()) {
        EXPECT_EQ(request.route, groupRoute) << request.target;
        asked.insert(request.routeParam("id"));
    }
    for (const std::string& group : groups) EXPECT_GE(asked.count(group), 1u) << group;
    bob->logout();
    bob->getChatManager().removeListener(&bobHears);
    bob->removeConnectionListener(&bobHears);
}

}  // namespace
}  // namespace quorlin::test

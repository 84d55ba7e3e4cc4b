/*
 * Runs the two-user demo against a local HTTP server and a loopback sync server that a Scenario
 * owns, together with group routes on that HTTP server, one listener per user and the two clients.
 * run() drives the steps in a fixed order and stops at the first whose action returns a reason
 * instead of "". Listeners and outcome callbacks write events into each user's Heard log under its
 * mutex, and steps wait on that log, each wait bounded by the options' step limit. After the steps
 * both users log out whatever happened, the listeners are removed and the clients are destroyed
 * before the servers.
 */
#include "DemoScenario.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The library's exported API: what an application sees.
#include "TQCallback.h"
#include "TQChatClient.h"
#include "TQChatConfigs.h"
#include "TQChatManagerListener.h"
#include "TQClient.h"
#include "TQConnectionListener.h"
#include "TQConversation.h"
#include "TQGroup.h"
#include "TQGroupManagerInterface.h"
#include "TQGroupSetting.h"
#include "TQMessage.h"
#include "TQMessageBody.h"
// The bundled local service.
#include "fixtures/LocalHttpGroups.h"
#include "fixtures/LocalHttpServer.h"
#include "fixtures/LoopbackSyncServer.h"
#include "mucbody.pb.h"

namespace quorlin::demo {
namespace {

using test::GroupDetails;
using test::GroupRoutes;
using test::LocalHttpServer;
using test::LoopbackSyncServer;
using test::ReceivedFrame;

// The local service's application key ("<org>#<app>").
const std::string kAppKey = "org#app";
// Used both in the event bob must hear and in the history page expected from his store, so a
// change here changes both checks.
const std::string kText = "hello";
const std::string kImageName = "sunrise.png";

// What one user heard, in order, waited on with a bound.
class Heard {
public:
    // notify_all wakes every waiter, and each one rescans the whole log, so an event added before
    // a wait began still counts.
    void add(std::string event) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(std::move(event));
        mChanged.notify_all();
    }
    // True at once when the event is already logged; events are never removed, so "connected"
    // stays heard for the rest of the run. False only once the limit passes with no match.
    bool waitFor(const std::string& event, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] {
            for (const std::string& e : mEvents)
                if (e == event) return true;
            return false;
        });
    }
    // The nth outcome (from 1) of a callback named `name`: "done",
    // "failed <code>", or "" when none came within the limit.
    std::string waitForOutcome(const std::string& name, std::chrono::milliseconds limit, std::size_t nth = 1) {
        std::unique_lock<std::mutex> lock(mMutex);
        std::string outcome;
        mChanged.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (const std::string& e : mEvents)
                if (e.rfind(name + " ", 0) == 0 && ++seen == nth) outcome = e.substr(name.size() + 1);
            // A matching event with nothing after the space gives an empty outcome and is never
            // taken as an answer.
            return !outcome.empty();
        });
        return outcome;
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
};

// The first text body, or "" when the message has none.
std::string textOf(const std::shared_ptr<TQMessage>& message) {
    for (const auto& body : message->bodies())
        if (auto text = std::dynamic_pointer_cast<TQTextMessageBody>(body)) return text->text();
    return std::string();
}

// The first image body, or null; describe() tests this first, so a message holding both kinds is
// named as an image.
std::shared_ptr<TQImageMessageBody> imageOf(const std::shared_ptr<TQMessage>& message) {
    for (const auto& body : message->bodies())
        if (auto image = std::dynamic_pointer_cast<TQImageMessageBody>(body)) return image;
    return nullptr;
}

// "text from alice: hello", "image from alice: sunrise.png",
// "group text from alice: ..." (as the transcript and the test name them).
std::string describe(const std::shared_ptr<TQMessage>& message) {
    const std::string from = message->from();
    if (auto image = imageOf(message)) return "image from " + from + ": " + image->displayName();
    // Only TQMessage::GROUP gets the group prefix; any other chat type is described as a plain
    // text.
    const std::string prefix = message->chatType() == TQMessage::GROUP ? "group text from " : "text from ";
    return prefix + from + ": " + textOf(message);
}

// One user's listener: connection events and received messages, kept by
// what describe() says of them.
class UserListener : public TQConnectionListener, public TQChatManagerListener {
public:
    void onConnect() override { heard.add("connected"); }
    void onDisconnect(std::shared_ptr<TQError> error) override {
        // -1 marks a disconnect reported without an error object.
        heard.add("disconnected " + std::to_string(error ? error->mErrorCode : -1));
    }
    void onReceiveMessages(const std::vector<std::shared_ptr<TQMessage>>& messages) override {
        for (const auto& message : messages) {
            // A second message with the same description replaces the first in mReceived, while
            // mOrder keeps both.
            const std::string event = describe(message);
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mReceived[event] = message;
                mOrder.push_back(event);
            }
            // Added after mMutex is released, so this lock and Heard's lock are never held
            // together.
            heard.add(event);
        }
    }
    // Null when no message with that description has arrived.
    std::shared_ptr<TQMessage> received(const std::string& event) {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto found = mReceived.find(event);
        return found == mReceived.end() ? nullptr : found->second;
    }
    std::vector<std::string> order() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOrder;
    }

    Heard heard;

private:
    std::mutex mMutex;
    std::map<std::string, std::shared_ptr<TQMessage>> mReceived;
    std::vector<std::string> mOrder;
};

// A callback whose outcome is heard as "done" or "failed <code>".
std::shared_ptr<TQCallback> outcomeCallback(const TQCallbackObserverHandle& handle, Heard& heard,
                                            const std::string& name) {
    // heard is captured by reference, so the Heard must outlive every callback made here; in this
    // file both are members of Scenario. Both handlers return true.
    return std::make_shared<TQCallback>(
        handle,
        [&heard, name] {
            heard.add(name + " done");
            return true;
        },
        [&heard, name](std::shared_ptr<TQError> error) {
            heard.add(name + " failed " + std::to_string(error ? error->mErrorCode : -1));
            return true;
        },
        nullptr);
}

// "" when the file cannot be opened.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A small image of recognisable bytes (a PNG signature, then a pattern).
std::string imageBytes() {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    // Adds 4096 pattern bytes after the 8-byte signature, 4104 in all; for example i = 0 gives 3,
    // and i = 37 gives 262 & 0xff = 6.
    for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 7 + 3) & 0xff));
    return bytes;
}

// A user's configuration for the local service: the server list off, the
// sync and REST hosts fixed on it, folders of its own under root.
std::shared_ptr<TQChatConfigs> configsFor(const std::string& work, int syncPort, int httpPort, unsigned int device) {
    // The application makes the folders it names.
    std::filesystem::create_directories(work + "/resources");
    std::filesystem::create_directories(work + "/downloads");
    // The arguments are the resource folder, the work folder, the key and the device id; alice
    // gets device 1 and bob device 2.
    auto configs = std::make_shared<TQChatConfigs>(work + "/resources", work, kAppKey, device);
    configs->setDownloadPath(work + "/downloads");
    TQChatPrivateConfigs& fixed = configs->privateConfigs();
    fixed.enableDnsConfig = false;
    fixed.chatServer = LoopbackSyncServer::kHost;
    fixed.chatPort = syncPort;
    // The REST host is "host:port", with the HTTP server's ephemeral port.
    fixed.restServer = std::string(LocalHttpServer::kHost) + ":" + std::to_string(httpPort);
    return configs;
}

// The scenario's state and its steps. Each step returns "" when it was
// heard, else why not; the run stops at the first one that was not.
class Scenario {
public:
    explicit Scenario(const DemoOptions& options) : mOptions(options) {}

    DemoResult run() {
        mResult.facts.aliceWork = mOptions.root + "/alice";
        mResult.facts.bobWork = mOptions.root + "/bob";
        // Only records the path for the facts; nothing here creates that folder.
        mResult.facts.bobDownloadFolder = mResult.facts.bobWork + "/downloads/bob";
        mResult.facts.imageBytes = imageBytes();
        // The service answers group and roster requests as a real one does.
        mSync.setMucAutoAnswer(true);
        mSync.setRosterAutoAnswer(true);
        print("local service: sync 127.0.0.1:" + std::to_string(mSync.port()) + ", REST 127.0.0.1:" +
              std::to_string(mHttp.port()));

        // alice is made through TQClient and bob through TQChatClient; the calls used below exist
        // on both.
        mAlice.reset(TQClient::create(configsFor(mResult.facts.aliceWork, mSync.port(), mHttp.port(), 1)));
        mBob.reset(TQChatClient::create(configsFor(mResult.facts.bobWork, mSync.port(), mHttp.port(), 2)));
        mAlice->addConnectionListener(&mAliceHears);
        mAlice->getChatManager().addListener(&mAliceHears);
        mBob->addConnectionListener(&mBobHears);
        mBob->getChatManager().addListener(&mBobHears);

        // && short-circuits: each step runs only when every step before it returned true, and
        // step() records why the failing one was missing.
        step("alice logs in", [&] { return login("alice", mAlice->login("alice", "alice-pw"), mAliceHears); }) &&
            step("bob logs in", [&] { return login("bob", mBob->login("bob", "bob-pw"), mBobHears); }) &&
            step("alice sends bob a text", [&] { return sendText(); }) &&
            step("alice sends bob an image", [&] { return sendImage(); }) &&
            step("bob hears the text", [&] { return hear(mBobHears, "text from alice: " + kText); }) &&
            step("bob hears the image", [&] { return hear(mBobHears, "image from alice: " + kImageName); }) &&
            step("bob downloads the image", [&] { return downloadImage(); }) &&
            step("bob's conversations come from his store", [&] { return conversations(); }) &&
            step("bob reads a history page from his store", [&] { return history(); }) &&
            step("alice creates a group with bob", [&] { return createGroup(); }) &&
            step("alice sends a text in the group", [&] { return sendGroupText(); }) &&
            step("bob hears the group text", [&] { return hear(mBobHears, "group text from alice: " + groupText()); });
        // Both log out whatever happened, so the run always ends cleanly.
        const bool loggedOut = logout();
        // A logout failure is reported only when no earlier step failed, so missing always keeps
        // the first reason.
        if (mResult.ok() && !loggedOut) mResult.missing = "alice and bob log out: still logged in";
        // Recorded even after an earlier failure, since logout ran anyway.
        if (loggedOut) done("alice and bob log out");
        // order() holds message events only; connection events live in the Heard log.
        mResult.facts.bobHeard = mBobHears.order();

        // Listeners are taken off while both clients still exist, before either is destroyed.
        mBob->getChatManager().removeListener(&mBobHears);
        mBob->removeConnectionListener(&mBobHears);
        mAlice->getChatManager().removeListener(&mAliceHears);
        mAlice->removeConnectionListener(&mAliceHears);
        // The clients go here, bob first, before any server member is destroyed.
        mBob.reset();
        mAlice.reset();
        return mResult;
    }

private:
    void print(const std::string& line) {
        if (mOptions.print) mOptions.print(line);
    }
    void done(const std::string& name) {
        mResult.steps.push_back(name);
        print("ok: " + name);
    }
    template <class Step>
    bool step(const std::string& name, Step action) {
        const std::string why = action();
        if (why.empty()) {
            done(name);
            return true;
        }
        // Kept as "<step>: <why>", the form DemoResult reports.
        mResult.missing = name + ": " + why;
        print("MISSING: " + mResult.missing);
        return false;
    }
    std::string hear(UserListener& listener, const std::string& event) {
        if (!listener.heard.waitFor(event, mOptions.stepLimit)) return "not heard: \"" + event + "\"";
        // The user is named by comparing the listener's address with bob's.
        print("[" + std::string(&listener == &mBobHears ? "bob" : "alice") + "] " + event);
        return "";
    }

    std::string login(const std::string& user, const std::shared_ptr<TQError>& error, UserListener& listener) {
        // A null error fails the login with code -1; only code 0 passes.
        if (!error || error->mErrorCode != 0)
            return "login answered " + std::to_string(error ? error->mErrorCode : -1);
        // A successful login answer is not enough: the step also waits for onConnect.
        if (!listener.heard.waitFor("connected", mOptions.stepLimit)) return "no connection heard";
        print("[" + user + "] logged in and connected");
        return "";
    }

    // Sends the message from alice and waits for the service's acceptance.
    std::string send(const std::shared_ptr<TQMessage>& message, const std::string& what) {
        // The callback is set before sendMessage, so its outcome cannot arrive unheard. Because
        // the wait takes the first outcome under this name, each send needs a distinct `what`.
        message->setCallback(outcomeCallback(mHandle, mAliceHears.heard, what));
        mAlice->getChatManager().sendMessage(message);
        const std::string outcome = mAliceHears.heard.waitForOutcome(what, mOptions.stepLimit);
        // An empty outcome means the limit passed; otherwise the text reads "the send failed
        // <code>".
        if (outcome != "done") return outcome.empty() ? "the send was not acknowledged" : "the send " + outcome;
        print("[alice] " + what);
        return "";
    }
    std::string sendText() {
        auto message = TQMessage::createSendMessage("alice", "bob", std::make_shared<TQTextMessageBody>(kText),
                                                    TQMessage::SINGLE);
        return send(message, "sent bob a text: " + kText);
    }
    std::string sendImage() {
        const std::string path = mResult.facts.aliceWork + "/" + kImageName;
        // The image file is written into alice's work folder before the body is made from its
        // path.
        std::ofstream(path, std::ios::binary) << mResult.facts.imageBytes;
        auto message = TQMessage::createSendMessage("alice", "bob", std::make_shared<TQImageMessageBody>(path, ""),
                                                    TQMessage::SINGLE);
        return send(message, "sent bob an image: " + kImageName);
    }

    std::string downloadImage() {
        // Found by its description, so this needs the step where bob hears the image to have run
        // first.
        const std::shared_ptr<TQMessage> message = mBobHears.received("image from alice: " + kImageName);
        const std::shared_ptr<TQImageMessageBody> image = message ? imageOf(message) : nullptr;
        if (!image) return "no image message";
        message->setCallback(outcomeCallback(mHandle, mBobHears.heard, "download"));
        mBob->getChatManager().downloadMessageAttachments(message);
        // The message's callback also hears the thumbnail fetched on
        // arrival: the image's own status tells which download ended.
        for (std::size_t nth = 1; image->downloadStatus() != TQFileMessageBody::SUCCESS; ++nth) {
            const std::string outcome = mBobHears.heard.waitForOutcome("download", mOptions.stepLimit, nth);
            if (outcome.empty()) return "the download did not finish";
            // A failure ends the step only when the image itself reads FAILED; otherwise it is
            // taken as the thumbnail's, and the loop waits for the next outcome.
            if (outcome != "done" && image->downloadStatus() == TQFileMessageBody::FAILED)
                return "the download " + outcome;
        }
        mResult.facts.bobImagePath = image->localPath();
        // Byte-for-byte against what alice wrote, so any change in transfer or storage fails the
        // step.
        if (readFile(image->localPath()) != mResult.facts.imageBytes)
            return "the file at " + image->localPath() + " differs from alice's";
        print("[bob] downloaded " + kImageName + " to " + image->localPath() + " (" +
              std::to_string(mResult.facts.imageBytes.size()) + " bytes, as alice sent them)");
        return "";
    }

    std::string conversations() {
        std::string list;
        for (const auto& conversation : mBob->getChatManager().loadAllConversationsFromDB()) {
            mResult.facts.bobConversations.push_back(conversation->conversationId());
            list += (list.empty() ? "" : ", ") + conversation->conversationId();
        }
        print("[bob] conversations in his store: " + list);
        // The conversation with alice is the one whose id is "alice".
        for (const std::string& id : mResult.facts.bobConversations)
            if (id == "alice") return "";
        return "no conversation with alice";
    }

    std::string history() {
        const auto conversation = mBob->getChatManager().getConversation("alice", TQConversation::CHAT, false);
        // A null conversation ends the step before any page is read.
        if (!conversation) return "no conversation with alice";
        // The page starts from "" and holds at most 20 messages, read UP; each one is recorded as
        // "image:<name>" or "text:<text>".
        for (const auto& message : conversation->loadMoreMessages("", 20, TQConversation::UP)) {
            const auto image = imageOf(message);
            mResult.facts.bobHistory.push_back(image ? "image:" + image->displayName() : "text:" + textOf(message));
            print("[bob] history: " + mResult.facts.bobHistory.back());
        }
        const std::vector<std::string> expected{"text:" + kText, "image:" + kImageName};
        // An exact comparison: the page must hold just the text, then the image, with nothing else
        // in it.
        return mResult.facts.bobHistory == expected ? "" : "the page does not hold the text and the image";
    }

    // Meaningful only once createGroup has set groupId; the send and the hear steps both rebuild
    // the same text from it.
    std::string groupText() const { return "welcome to " + mResult.facts.groupId; }
    std::string createGroup() {
        TQError error;
        const std::shared_ptr<TQGroup> group = mAlice->getGroupManager().createGroup(
            "demo group", "alice and bob", "welcome, bob", TQGroupSetting(), {"bob"}, error);
        // A null group and a nonzero code each fail the step; the code and the description go into
        // the reason.
        if (!group || error.mErrorCode != TQError::NO_ERROR)
            return "createGroup answered " + std::to_string(error.mErrorCode) + " " + error.mDescription;
        mResult.facts.groupId = group->groupId();
        // Must come after the group exists and before the group send, so the HTTP server can
        // describe the group when bob's client reads it.
        recordCreatedGroups();
        print("[alice] created group " + mResult.facts.groupId + " (\"demo group\") with bob");
        return "";
    }
    std::string sendGroupText() {
        auto message = TQMessage::createSendMessage("alice", mResult.facts.groupId,
                                                    std::make_shared<TQTextMessageBody>(groupText()),
                                                    TQMessage::GROUP);
        return send(message, "sent the group a text: " + groupText());
    }

    // The service's side of a new group: each CREATE the sync server took
    // becomes a group its HTTP server describes (owner and members), which
    // a member's client reads when the group's first item reaches it.
    void recordCreatedGroups() {
        for (const ReceivedFrame& frame : mSync.frames()) {
            // Frames that are not MUC, not parsed, or not a CREATE are skipped.
            if (!frame.isMuc() || !frame.itemParsed || frame.muc.operation() != pb::MUCBody::CREATE) continue;
            GroupDetails group;
            group.id = frame.muc.muc_id().name();
            group.owner = frame.user;
            group.name = frame.muc.setting().name();
            group.description = frame.muc.setting().desc();
            // The creator is listed first, then each addressed member; for alice adding bob that
            // gives 2 affiliations.
            group.members.push_back(frame.user);
            for (const auto& member : frame.muc.tos()) group.members.push_back(member.name());
            group.affiliationsCount = static_cast<int>(group.members.size());
            mGroups.putGroup(group);
        }
    }

    bool logout() {
        mAlice->logout();
        mBob->logout();
        print("[alice] logged out");
        print("[bob] logged out");
        // Success is judged by bob's state only.
        return !mBob->isLoggedIn();
    }

    // A reference: the options must outlive the Scenario, which runDemo guarantees by holding it
    // for one call.
    const DemoOptions& mOptions;
    DemoResult mResult;
    LocalHttpServer mHttp;
    LoopbackSyncServer mSync;
    // Built on mHttp, which is declared and so constructed before it.
    GroupRoutes mGroups{mHttp};
    // Declared before the clients: they go first.
    UserListener mAliceHears;
    UserListener mBobHears;
    // Every outcome callback in this file is made with this handle.
    TQCallbackObserverHandle mHandle;
    std::unique_ptr<TQClient> mAlice;
    std::unique_ptr<TQChatClient> mBob;
};

}  // namespace

// Each call builds a fresh Scenario, with its own servers and clients.
DemoResult runDemo(const DemoOptions& options) { return Scenario(options).run(); }

}  // namespace quorlin::demo

// A logged-in client stack (configuration, session, chat manager, group
// manager, database in a work folder of its own) in front of the local
// service, reading arbitrary frames from the sync server over a loopback
// connection. "admin" is a trusted sender of debug commands, so those act
// (a log upload and a server-list refresh go to the local service).
//
// Input: one option byte, then the frames. Each frame is a 2-byte
// big-endian length and that many bytes, sent as one frame of the wire
// format (the 4-byte length added here). Option bits:
//   1  the bytes after the option byte go out as they stand (the framing
//      itself is fuzzed; a bad length costs a reconnect)
//   2  requests wait while the frames arrive: a text to bob, a change of
//      group g1's subject and a contact request leave first, and the server
//      leaves them unanswered. A SYNC frame acknowledging item 1, 2 or 3
//      acknowledges the text, the group request or the contact request
//      instead (their ids differ on every run). After the frames the server
//      answers what still waits, and the text's callback must have fired
//      exactly once.
//   4  (with 2) the contact request is the acceptance of bob's invitation,
//      which ends with an ACCEPT event, instead of an invitation of bob,
//      which ends with its acknowledgement (an invitation the input refused
//      waits out its whole time)
// After the frames the client's ping must come back. Without it the client
// is made to reconnect at once, except at every 8th dropped connection,
// where it must connect again by itself (its delayed retries take a few
// seconds of scaled time; 30 s of real time without a connection is a
// finding, the input that caused it the one reported) unless a debug
// command delayed the connection. Waiting for the delayed retry each time
// would cost most inputs half a second. Every listener call the frames
// caused must run, and, every 64 inputs, nothing may have appeared outside
// the client's own files: in the work folder only the names it had after
// the login (and the log and SQLite side files), below the download folder
// only the user's folder, and nothing in the current folder. A frame that
// logs the user out (another device, a removed account) is answered by a
// new login before the next input. A redirect reaches only this process's
// servers (see FuzzLoopbackOnly.h), and every host name resolved passes the
// connection's host check.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "FuzzLoopbackOnly.h"
#include "FuzzStack.h"
#include "TQLogCallbackInterface.h"
#include "fixtures/LocalHttpGroups.h"
#include "foundation/TQConstants.h"
#include "foundation/TQTimeScale.h"
#include "protocol/Connection.h"

using namespace quorlin;

namespace {

enum Option : uint8_t {
    kRawBytes = 1,
    kRequests = 2,
    kAcceptance = 4,
};

constexpr double kTimeScale = 0.05;
// Real time a dropped session may take to connect again by itself: room for
// several delayed retries on a loaded machine.
constexpr std::chrono::seconds kReconnectLimit{30};
// Real time the requests may take to leave, and a send to report.
constexpr std::chrono::seconds kRequestLimit{60};
constexpr long kPingMs = 5000;

void require(bool condition, const std::string& what) { test::requireThat(condition, "fuzz_session", what); }

// Tells whether a debug command delayed the connection since the last look.
class DelayWatch : public TQLogCallbackInterface {
public:
    void onLogCallback(const std::string& line) override {
        if (line.find("TQ DEBUG : delayConnect") != std::string::npos) delayed = true;
    }
    bool take() {
        require(TQCoreLog::getInstance()->flush(test::kWaitLimit), "log not flushed");
        return delayed.exchange(false);
    }

private:
    std::atomic<bool> delayed{false};
};

// The requests of one input (option 2) and what the server saw of them.
struct Requests {
    std::mutex mutex;
    std::condition_variable changed;
    bool capturing = false;
    std::uint64_t chatId = 0;    // the text's item id (its message id)
    std::uint64_t groupId = 0;   // the group request's item id, once seen
    bool acceptance = false;     // the contact request: an acceptance, else an invitation
    std::uint64_t rosterId = 0;  // the contact request's item id, once seen
    bool chatSeen = false;
    bool groupDone = false;
    bool rosterDone = false;
    int callbacks = 0;
};

// The whole process's client, logged in at the first input.
class Session {
public:
    static Session& instance() {
        static Session* session = new Session();  // never torn down: threads may still run at exit
        return *session;
    }

    void run(uint8_t options, const std::string& bytes) {
        ensureLoggedIn();
        awaitConnection();
        const bool requests = (options & kRequests) != 0;
        if (requests) startRequests((options & kAcceptance) != 0);
        const std::string stream = options & kRawBytes
                                       ? bytes
                                       : test::framedChunks(bytes, [this](const std::string& envelope) {
                                             return withRequestIds(envelope);
                                         });
        if (service.sync().push(stack.user(), stream)) {
            // The pong follows the frames on the same connection. Without it
            // a frame closed the connection (the session reconnects by
            // itself), or the stream now waits for the rest of a long frame
            // (nothing ends that soon).
            TQSessionManager& session = stack.session();
            if (!session.connection().sendPing(true, kPingMs)) {
                if (!session.connection().isConnected() && ++drops % 8 == 0 && !delayWatch.take()) {
                    awaitConnection();
                } else {
                    // Armed first: until the reconnect closes the old
                    // connection, only the new one answers.
                    TQSemaphoreTracker::Ticket reconnected = session.connection().expectConnection();
                    session.connection().reconnect();
                    awaitConnection(&reconnected);
                }
            }
        }
        if (requests) finishRequests();
        require(stack.flushCallbacks(), "listener calls did not run");
        // A debug command may have turned the debug lines on.
        TQCoreLog::getInstance()->setLogLevel(TQChatConfigs::LOG_WARN);
        if (++runs % 64 == 0) {
            const std::string stray = ownFiles.stray(stack);
            require(stray.empty(), stray);
        }
    }

private:
    Session() {
        test::loopback::allowPort(service.http().port());
        test::loopback::allowPort(service.sync().port());
        test::loopback::setCatchAllPort(service.sync().port());
        test::loopback::setResolveCheck([](const std::string& host) {
            require(protocol::isUsableHost(host), "resolving an unchecked host: " + host);
        });
        TQCoreLog::getInstance()->addLogCallback(&delayWatch);
        service.sync().setRecording(false);
        stack.configs().privateConfigs().setTrustedDebugSenders({"admin"});
        test::GroupDetails g1;
        g1.id = "g1";
        g1.name = "g1";
        g1.owner = stack.user();
        g1.allowInvites = true;
        g1.affiliationsCount = 2;
        g1.members = {stack.user(), "bob"};
        groupRoutes.putGroup(g1);
        groupRoutes.joinGroups(stack.user(), {"g1"});
        // Items of the requests stay unanswered while they are captured.
        service.sync().setResponder([this](const test::ReceivedFrame& frame) { return captured(frame); });
        require(stack.login() == 0, "first login failed");
        require(stack.flushCallbacks(), "login calls did not run");
        ownFiles.takeWorkFolder(stack);
    }

    void ensureLoggedIn() {
        if (stack.session().isLoggedIn()) return;
        stack.logout();
        const int code = stack.login();
        require(code == 0, "new login failed: " + std::to_string(code));
    }

    // Returns once the session is connected, or logged out (the next input
    // logs in again). Each wait is armed before the state is read: a
    // connection made in between answers it (a wait armed after reading the
    // state would miss that connection and wait for the next one). A failed
    // attempt is no outcome here: the session retries by itself. `armed`:
    // a wait armed before a reconnect, answered by the next connection only.
    void awaitConnection(TQSemaphoreTracker::Ticket* armed = nullptr) {
        TQSessionManager& session = stack.session();
        const auto deadline = std::chrono::steady_clock::now() + kReconnectLimit;
        for (;;) {
            const bool takesAnyConnection = armed == nullptr;
            TQSemaphoreTracker::Ticket ticket = armed ? std::move(*armed) : session.connection().expectConnection();
            armed = nullptr;
            if (!session.isLoggedIn() || (takesAnyConnection && session.connection().isConnected())) return;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            require(left.count() > 0, "not connected again within 30 s (connect state " +
                                          std::to_string(session.connection().connectState()) + ", login state " +
                                          std::to_string(session.loginState()) + ")");
            // The session scales the seconds of the wait.
            const int seconds = static_cast<int>(std::ceil(left.count() / 1000.0 / kTimeScale));
            if (session.connection().waitForConnection(ticket, seconds) ==
                TQSessionConnection::ConnectionWaitResult::CONNECTED)
                return;
        }
    }

    // ---- The requests of option 2

    // The server's answer to a frame: silence for the requests' items while
    // they are captured, the service's answer otherwise.
    test::LoopbackSyncServer::Reply captured(const test::ReceivedFrame& frame) {
        if (!frame.isItem()) return std::nullopt;
        const std::uint64_t id = frame.sync.meta().id();
        std::lock_guard<std::mutex> lock(requests.mutex);
        if (!requests.capturing) return std::nullopt;
        if (frame.isChat() && id == requests.chatId) {
            requests.chatSeen = true;
        } else if (frame.isMuc() && frame.itemParsed && frame.muc.operation() == pb::MUCBody::UPDATE &&
                   frame.muc.muc_id().name() == "g1" && (requests.groupId == 0 || requests.groupId == id)) {
            requests.groupId = id;
        } else if (frame.isRoster() && frame.itemParsed &&
                   frame.roster.operation() == (requests.acceptance ? pb::RosterBody::ACCEPT : pb::RosterBody::ADD) &&
                   (requests.rosterId == 0 || requests.rosterId == id)) {
            requests.rosterId = id;
        } else {
            return std::nullopt;
        }
        requests.changed.notify_all();
        return std::vector<std::string>{};
    }

    // An acknowledgement of item 1, 2 or 3 names the request's own item.
    std::string withRequestIds(const std::string& envelope) {
        pb::MSync msync;
        if (!msync.ParseFromString(envelope) || msync.command() != pb::MSync::SYNC || !msync.has_payload() ||
            msync.compress_algorimth() != 0)
            return envelope;
        pb::CommSyncDL sync;
        if (!sync.ParseFromString(msync.payload()) || sync.meta_id() < 1 || sync.meta_id() > 3) return envelope;
        std::uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock(requests.mutex);
            id = sync.meta_id() == 1 ? requests.chatId : sync.meta_id() == 2 ? requests.groupId : requests.rosterId;
        }
        if (id == 0) return envelope;
        sync.set_meta_id(id);
        msync.set_payload(sync.SerializeAsString());
        return msync.SerializeAsString();
    }

    void startRequests(bool acceptance) {
        // The group as the service describes it: the user's own, again.
        TQError listed;
        stack.groups().fetchAllMyGroups(listed);
        auto message = TQMessage::createSendMessage(stack.user(), "bob",
                                                    std::make_shared<TQTextMessageBody>("waiting text"),
                                                    TQMessage::SINGLE);
        message->setCallback(std::make_shared<TQCallback>(
            callbackHandle,
            [this] {
                counted();
                return true;
            },
            [this](std::shared_ptr<TQError>) {
                counted();
                return true;
            },
            nullptr));
        {
            std::lock_guard<std::mutex> lock(requests.mutex);
            requests.capturing = true;
            requests.acceptance = acceptance;
            requests.chatId = std::stoull(message->msgId());
            requests.groupId = requests.rosterId = 0;
            requests.chatSeen = requests.groupDone = requests.rosterDone = false;
            requests.callbacks = 0;
        }
        stack.chat().sendMessage(message);
        const std::string subject = "subject " + std::to_string(runs);
        groupThread = std::thread([this, subject] {
            TQError error;
            stack.groups().changeGroupSubject("g1", subject, error);
            done(requests.groupDone);
        });
        rosterThread = std::thread([this, acceptance] {
            TQError error;
            if (acceptance)
                stack.contacts().acceptInvitation("bob", error);
            else
                stack.contacts().inviteContact("bob", "hello", error);
            done(requests.rosterDone);
        });
        // Each request has left (or ended without leaving) before the frames go.
        std::unique_lock<std::mutex> lock(requests.mutex);
        requests.changed.wait_for(lock, kRequestLimit, [this] {
            return (requests.chatSeen || requests.callbacks > 0) && (requests.groupId != 0 || requests.groupDone) &&
                   (requests.rosterId != 0 || requests.rosterDone);
        });
    }

    // Answers what still waits, then waits for each request's end.
    void finishRequests() {
        std::uint64_t chatId = 0, groupId = 0, rosterId = 0;
        bool acceptance = false;
        {
            std::lock_guard<std::mutex> lock(requests.mutex);
            requests.capturing = false;
            chatId = requests.chatSeen ? requests.chatId : 0;
            groupId = requests.groupId;
            rosterId = requests.rosterId;
            acceptance = requests.acceptance;
        }
        // A refusal ends the group request whether it waits for its
        // acknowledgement or, acknowledged already, for its result; an
        // ACCEPT event ends an acceptance. An invitation the input refused
        // waits out its time: only an accepting acknowledgement ends it.
        std::string answers;
        if (chatId != 0) answers += test::itemAck(chatId, ++serverIds);
        if (groupId != 0) {
            answers += test::itemAck(groupId, 0, pb::Status::FAILURE);
            test::MucEvent refused = test::mucEvent("g1", pb::MUCBody::UPDATE, stack.user());
            refused.status = test::mucStatus(pb::MUCBody_Status::PERMISSION_DENIED);
            answers += test::syncPage(names.user(stack.user()),
                                      {test::itemMeta(pb::Meta::MUC, test::mucBody(refused, names), ++serverIds)}, 0,
                                      true);
        }
        if (rosterId != 0 && !acceptance) answers += test::itemAck(rosterId, 0);
        if (rosterId != 0 && acceptance) {
            test::RosterEvent accepted;
            accepted.operation = pb::RosterBody::ACCEPT;
            accepted.from = "bob";
            answers += test::syncPage(
                names.user(stack.user()),
                {test::itemMeta(pb::Meta::ROSTER, test::rosterBody(accepted, stack.user(), names), ++serverIds)}, 0,
                true);
        }
        if (!answers.empty()) service.sync().push(stack.user(), answers);
        groupThread.join();
        rosterThread.join();
        std::unique_lock<std::mutex> lock(requests.mutex);
        require(requests.changed.wait_for(lock, kRequestLimit, [this] { return requests.callbacks > 0; }),
                "the text's callback did not fire");
        lock.unlock();
        require(stack.flushCallbacks(), "listener calls did not run");
        lock.lock();
        require(requests.callbacks == 1, "the text's callback fired " + std::to_string(requests.callbacks) + " times");
    }

    void counted() {
        std::lock_guard<std::mutex> lock(requests.mutex);
        ++requests.callbacks;
        requests.changed.notify_all();
    }

    void done(bool& flag) {
        std::lock_guard<std::mutex> lock(requests.mutex);
        flag = true;
        requests.changed.notify_all();
    }

    testing::ScopedTimeScale scale{kTimeScale};
    test::OwnFiles ownFiles;
    test::TempDir logs;
    test::LogInto logInto{logs.path()};
    DelayWatch delayWatch;
    test::LocalService service;
    test::GroupRoutes groupRoutes{service.http()};
    test::UserStack stack{service, "alice"};
    TQCallbackObserverHandle callbackHandle;
    Requests requests;
    // The names the client addresses users and groups with.
    const test::ServiceNames names = [] {
        test::ServiceNames client;
        client.chatDomain = DEFAULT_CHAT_DOMAIN;
        client.groupDomain = DEFAULT_CONFERENCE_DOMAIN;
        return client;
    }();
    std::thread groupThread;
    std::thread rosterThread;
    std::uint64_t serverIds = 1000000;
    uint64_t runs = 0;
    uint64_t drops = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Session::instance().run(data[0], std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}

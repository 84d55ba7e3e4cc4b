// The receive side for a logged-in user of the local service: one option
// byte, then one SYNC page (CommSyncDL) with any payload, addresses, ids and
// names. Option bit 1 clear: every item is read as a CHAT item whatever its
// namespace and handed to the chat manager as the session's connection hands
// it over, for the login of that connection. Bit 1 set: the page travels as
// a SYNC frame from the sync server over the connection, through the frame
// parser, and each item reaches the handler of its own namespace (chat,
// group and room, contact, statistics); the client's ping must come back
// after it (a frame that closed the connection costs a reconnect). Everything it leads to stays in the process: the
// loopback sync server and the local HTTP server (thumbnails, group
// lookups). "admin" is a trusted sender of debug commands, so those paths
// run too, but for the two that refresh the server list or upload the log on
// a worker of their own: items whose first content of a known type asks for
// them are left out.
//
// After every input the callback thread has run everything the page
// posted; every 64 inputs the folders are checked: in the work folder only
// the names it had after the login (and the store's side files), below the
// download folder only the user's folder, and nothing new in the current
// folder. Now and then the user logs out, the database and the log folder
// are started afresh so that they stay small, and the user logs in again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TQChatConfigs.h"
#include "chat/TQChatManager.h"
#include "fixtures/ClientHarness.h"
#include "fixtures/LoopbackSyncServer.h"
#include "fixtures/TempDir.h"
#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQPathUtil.h"
#include "foundation/TQTimeScale.h"
#include "foundation/TQUtils.h"
#include "msync.pb.h"
#include "platform/Files.h"
#include "protocol/MessageNodes.h"

using namespace quorlin;

namespace {

constexpr const char* kUser = "fuzzer";
// Logins need this scale or a slower one.
constexpr double kTimeScale = 0.05;
constexpr uint8_t kThroughConnection = 1;
constexpr long kPingMs = 5000;
// Real time a dropped connection may take to come back.
constexpr std::chrono::seconds kReconnectLimit{30};

void require(bool holds, const std::string& what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz_receive: %s\n", what.c_str());
    std::abort();
}

std::set<std::string> entriesOf(const std::string& folder) {
    std::vector<platform::DirectoryEntry> entries;
    std::set<std::string> names;
    if (platform::listDirectory(folder, entries))
        for (const auto& entry : entries) names.insert(entry.name);
    return names;
}

bool hasSuffix(const std::string& name, const std::string& suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Points the logger at a folder of its own before anything logs: until
// then it writes into the current folder. Warnings and errors only, so that
// no input is copied into the log on every run.
struct LogInto {
    explicit LogInto(const std::string& path) {
        TQCoreLog* log = TQCoreLog::getInstance();
        log->setLogPath(path);
        log->setLogLevel(2);
    }
};

struct Stack {
    testing::ScopedTimeScale scale{kTimeScale};
    const std::set<std::string> startFolder{entriesOf(".")};
    test::TempDir logs;
    LogInto logInto{logs.path()};
    test::LocalService service;
    test::UserStack user{service, kUser};
    std::set<std::string> workNames;

    Stack() {
        service.sync().setRecording(false);
        user.configs().privateConfigs().setTrustedDebugSenders({"admin"});
        login();
        workNames = entriesOf(user.workPath());
    }

    void login() {
        const int code = user.login();
        require(code == 0, "login failed: " + std::to_string(code));
    }

    // The page as the session's connection worker hands it over: for the
    // login of the connection, which must still be this user's.
    void receive(std::vector<protocol::Message*>& batch) {
        const TQLoginRef login = user.session().connection().connectionLogin();
        require(login && login->user() == kUser, "no login of the connection");
        user.chat().handleMessages(batch);
    }

    // The page as the server sends it; a frame may have closed the
    // connection or logged the user out.
    void receiveFrame(const std::string& frame) {
        if (user.service().sync().push(kUser, frame) && user.session().connection().sendPing(true, kPingMs)) return;
        // Without the pong the stream may wait for the rest of a long frame:
        // a new connection starts clean.
        ensureConnected(true);
    }

    // Every input starts logged in and connected (`fresh`: on a new
    // connection).
    void ensureConnected(bool fresh = false) {
        TQSessionManager& session = user.session();
        if (!session.isLoggedIn()) {
            user.logout();
            login();
        }
        if (session.connection().isConnected() && !fresh) return;
        // Armed first: until the reconnect closes the old connection, only
        // the new one answers.
        TQSemaphoreTracker::Ticket ticket = session.connection().expectConnection();
        session.connection().reconnect();
        // A failed attempt is no outcome: the session tries again by itself.
        // Each later wait is armed before the state is read.
        const auto deadline = std::chrono::steady_clock::now() + kReconnectLimit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            require(left.count() > 0, "not connected again within 30 s");
            // The session scales the seconds of the wait.
            const int seconds = static_cast<int>(std::ceil(left.count() / 1000.0 / kTimeScale));
            if (session.connection().waitForConnection(ticket, seconds) ==
                TQSessionConnection::ConnectionWaitResult::CONNECTED)
                return;
            ticket = session.connection().expectConnection();
            if (session.connection().isConnected()) return;
            if (!session.isLoggedIn()) {
                user.logout();
                login();
                return;
            }
        }
    }

    void checkFolders() {
        for (const std::string& name : entriesOf(user.workPath()))
            require(workNames.count(name) != 0 || name == "appdata" || hasSuffix(name, "-journal") ||
                        hasSuffix(name, "-wal") || hasSuffix(name, "-shm"),
                    "in the work folder: " + name);
        for (const std::string& name : entriesOf(user.assembly().pathUtil()->getDownloadPath()))
            require(name == kUser, "in the download folder: " + name);
        require(entriesOf(".") == startFolder, "the current folder changed");
    }

    // A fresh database and the log folder down to the current file, between
    // a logout and a login.
    void restart() {
        user.logout();
        for (const std::string& name : entriesOf(logs.path()))
            if (name != "quorlin.log") removePath(logs.path() + "/" + name);
        removePath(user.assembly().pathUtil()->getUserDatabasePath(kUser));
        login();
    }
};

// Contents of an unknown type become no body: the first of a known type is
// the one a debug command is read from.
const protocol::MessageBodyContent* firstKnownContent(const protocol::Message& item) {
    const protocol::MessageBody* body = item.body();
    if (!body) return nullptr;
    for (const std::unique_ptr<protocol::MessageBodyContent>& content : body->contents())
        if (content && content->type() >= pb::MessageBody_Content::TEXT &&
            content->type() <= pb::MessageBody_Content::COMMAND)
            return content.get();
    return nullptr;
}

bool asksForNetwork(const protocol::Message& item) {
    const protocol::MessageBodyContent* content = firstKnownContent(item);
    return content && content->type() == pb::MessageBody_Content::COMMAND &&
           (content->action() == DEBUG_ACTION_UPLOAD_LOG || content->action() == DEBUG_ACTION_RETRIEVE_DNS);
}

// Commands go the direct way only: over the connection, one that delays or
// redirects the connection would hold up the ping that ends each input.
bool isCommand(const protocol::Message& item) {
    const protocol::MessageBodyContent* content = firstKnownContent(item);
    return content && content->type() == pb::MessageBody_Content::COMMAND;
}

Stack& stack() {
    static Stack* instance = new Stack();  // lives for the process: its threads may still run at exit
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::uint64_t runs = 0;
    if (size == 0) return 0;
    Stack& s = stack();
    const uint8_t options = data[0];
    pb::CommSyncDL page;
    if (!page.ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
    s.ensureConnected();
    if (options & kThroughConnection) {
        // Commands stay out (see isCommand).
        pb::CommSyncDL kept = page;
        kept.clear_metas();
        for (const pb::Meta& meta : page.metas()) {
            const protocol::Message item{pb::Meta(meta)};
            if (meta.ns() != pb::Meta::CHAT || !isCommand(item)) *kept.add_metas() = meta;
        }
        s.receiveFrame(test::frame(pb::MSync::SYNC, kept));
        require(s.user.flushCallbacks(), "callbacks did not run");
        if (++runs % 64 == 0) s.checkFolders();
        if (runs % 4096 == 0) s.restart();
        return 0;
    }
    std::vector<std::unique_ptr<protocol::Message>> items;
    for (pb::Meta meta : page.metas()) {
        meta.set_ns(pb::Meta::CHAT);
        auto item = std::make_unique<protocol::Message>(std::move(meta));
        if (!asksForNetwork(*item)) items.push_back(std::move(item));
    }
    std::vector<protocol::Message*> batch;
    for (const auto& item : items) batch.push_back(item.get());
    s.receive(batch);
    require(s.user.flushCallbacks(), "callbacks did not run");
    if (++runs % 64 == 0) s.checkFolders();
    if (runs % 4096 == 0) s.restart();
    return 0;
}

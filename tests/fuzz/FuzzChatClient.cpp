// The real protocol client, logged in over a loopback connection, reading
// arbitrary bytes from the server's side of it.
//
// Input: one option byte, then the bytes the server sends after its login
// reply. Option bits turn on handlers that act from inside their calls:
//   1  a listener drops the connection inside the first onConnect (the client
//      then logs in again on a new connection)
//   2  a MUC of group "g1" deletes itself in its result or acknowledgement
//      callback (its request is acknowledged by item id 2)
//   4  a track handler removes itself inside handleTrack (item id 1)
//   8  every text is traced
//   16 the chat handler takes every message over (and deletes it), and
//      drops the connection inside its round
// Items are sent with fixed ids (1, 2) so that an input acknowledges the
// same item on every run. The server's side is drained on a thread of its
// own, so the client's sends never block.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/LoopbackSyncServer.h"
#include "protocol/ChatClient.h"
#include "protocol/MUC.h"
#include "protocol/MessageNodes.h"
#include "protocol/MucNodes.h"

using namespace quorlin::protocol;
namespace pb = quorlin::pb;

namespace {

enum Option : uint8_t {
    kDropInOnConnect = 1,
    kMucDeletesItself = 2,
    kTrackRemovesItself = 4,
    kTraced = 8,
    kChatTakesOverAndDrops = 16,
};

// The listening end, made once for the process.
struct Listener {
    int fd = -1;
    int port = 0;

    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port = ntohs(address.sin_port);
    }

    // The server's end of the connection the client just made.
    int accept() const {
        const int server = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (server < 0) std::abort();
        return server;
    }
};

const Listener& listener() {
    static const Listener instance;
    return instance;
}

// Reads and discards what the client sends until its end goes away.
void drain(int fd) {
    char buffer[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n == 0) return;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
}

struct Listening : ConnectionListener {
    ChatClient* client = nullptr;
    bool dropFirstLogin = false;
    int logins = 0;
    void onConnect() override {
        if (++logins == 1 && dropFirstLogin) client->disconnect(ConnNetworkError);
    }
    void onDisConnect(int) override {}
    bool onQuery(int) override { return true; }
    void onPong() override {}
    void onRedirect(const std::string&, int) override {}
};

struct Chat : ChatHandler, RosterEventHandler, MucEventHandler {
    ChatClient* client = nullptr;
    bool takeOverAndDrop = false;
    bool handleMessages(std::vector<Message*>& messages) override {
        for (Message*& message : messages) {
            if (!message) continue;
            if (const MessageBody* body = message->body())
                for (const auto& content : body->contents()) (void)content->text();
            if (takeOverAndDrop) {
                delete message;
                message = nullptr;
            }
        }
        if (takeOverAndDrop) client->disconnect(ConnUserDisconnected);
        return true;
    }
    void handleRosterEvent(int, const JID& from, std::string, std::string) override { (void)from.toFullString(); }
    void handleMucEvent(MUCBody* body) override { (void)body->tos().size(); }
};

struct SelfRemovingTracker : SyncTrackHandler {
    ChatClient* client = nullptr;
    void handleTrack(const SyncDL& ack, int) override {
        (void)ack.status();
        client->removeSyncTrackHandler(this);
    }
};

// Deletes its MUC from inside the MUC's own callbacks.
struct Deleting : MUCOperationHandler {
    MUC* muc = nullptr;
    void handleOperationAck(MUC* which, int, bool, const SyncDL&) override { release(which); }
    bool handleOperationResult(MUC* which, int, bool, MUCBody*) override {
        release(which);
        return true;
    }
    void release(MUC* which) {
        if (which != muc) std::abort();
        delete muc;
        muc = nullptr;
    }
};

struct Silent : LogHandler {
    std::size_t bytes = 0;
    void handleLog(int, int, const std::string& text) override { bytes += text.size(); }
};

// Connects the client, accepts its connection and answers its login; the
// server's end, or -1 when the client did not log in.
int logIn(ChatClient& client, Listening& listening) {
    const int before = listening.logins;
    if (!client.connect(false, 5)) return -1;
    const int server = listener().accept();
    const std::string reply = quorlin::test::loginReply();
    if (::send(server, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) std::abort();
    while (listening.logins == before)
        if (client.recv(1000000) != ConnNoError) break;
    return server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t options = data[0];
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    Silent log;
    Listening listening;
    Chat chat;
    SelfRemovingTracker tracker;
    Deleting deleting;
    ChatClient client;
    listening.client = chat.client = tracker.client = &client;
    listening.dropFirstLogin = options & kDropInOnConnect;
    chat.takeOverAndDrop = options & kChatTakesOverAndDrops;
    client.logSink().registerLogHandler((options & kTraced) ? LOG_DEBUG : LOG_ERROR, 0xFFFFFF, &log);
    client.addConnectionListener(&listening);
    client.addChatHandler(&chat);
    client.addRosterEventHandler(&chat);
    client.addMucEventHandler(&chat);
    client.setLoginInfo(JID("alice", "org#app", "chat.example", "fuzz"), "$t$token");
    client.setServer("127.0.0.1", listener().port);

    std::vector<std::thread> drains;
    std::vector<int> ends;
    int server = logIn(client, listening);
    if (server >= 0 && (options & kDropInOnConnect)) {
        ends.push_back(server);
        drains.emplace_back(drain, server);
        server = logIn(client, listening);
    }
    if (server >= 0) {
        ends.push_back(server);
        drains.emplace_back(drain, server);
        if (options & kTrackRemovesItself) {
            Message item(JID("bob", "org#app", "chat.example", ""), nullptr, 1);
            client.sendMeta(item, &tracker, 0, false);
        }
        if (options & kMucDeletesItself) {
            deleting.muc = new MUC(&client, JID("g1", "org#app", "conference.chat.example", ""),
                                   JID("", "org#app", "conference.chat.example", ""), &deleting);
            MUCMeta request(JID("", "org#app", "conference.chat.example", ""),
                            new MUCBody(deleting.muc->mucJid(), pb::MUCBody::KICK, JID("alice"), nullptr,
                                        std::string()));
            request.setId(2);
            client.sendMeta(request, deleting.muc, pb::MUCBody::KICK, true);
        }
        // Written as the client reads: it shares this thread.
        size_t written = 0;
        while (written < length) {
            const ssize_t n = ::send(server, stream + written, length - written, MSG_NOSIGNAL);
            if (n > 0) written += static_cast<size_t>(n);
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
            if (client.recv(0) == ConnNotConnected) break;
        }
        ::shutdown(server, SHUT_WR);
        for (int i = 0; i < 100000 && client.recv(1000000) == ConnNoError; ++i) {
        }
    }
    client.disconnect(ConnUserDisconnected);
    for (int end : ends) ::shutdown(end, SHUT_RDWR);
    for (std::thread& t : drains) t.join();
    for (int end : ends) ::close(end);
    delete deleting.muc;
    client.removeSyncTrackHandler(&tracker);
    return 0;
}

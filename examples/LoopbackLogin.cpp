// Logs the protocol client in to the bundled loopback sync server, sends a
// ping, lets the server close the connection, and prints every event the
// client hears together with the protocol's own trace. Exits 0 when all of
// connect, pong and disconnect were heard.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "fixtures/LoopbackSyncServer.h"
#include "protocol/ChatClient.h"

using quorlin::protocol::ChatClient;

namespace {

// Prints the protocol's texts: the frames sent and received, and the
// connection's own traces.
class PrintingLog : public quorlin::protocol::LogHandler {
public:
    void handleLog(int level, int /*area*/, const std::string& text) override {
        static const char* const kLevels[] = {"debug", "warning", "error"};
        const char* name = level >= 0 && level <= 2 ? kLevels[level] : "?";
        const bool endsLine = !text.empty() && text.back() == '\n';
        std::printf("  trace (%s): %s%s", name, text.c_str(), endsLine ? "" : "\n");
    }
};

// Prints and counts the connection events.
class PrintingListener : public quorlin::protocol::ConnectionListener {
public:
    void onConnect() override {
        std::printf("event: connected (logged in)\n");
        ++connects;
    }
    void onDisConnect(int reason) override {
        std::printf("event: disconnected, reason %d\n", reason);
        disconnectReason = reason;
    }
    bool onQuery(int) override { return true; }
    void onPong() override {
        std::printf("event: pong\n");
        ++pongs;
    }
    void onRedirect(const std::string& host, int port) override {
        std::printf("event: redirected to %s:%d\n", host.c_str(), port);
    }

    int connects = 0;
    int pongs = 0;
    int disconnectReason = -1;
};

// Handles what arrives, on this thread, until done() holds; false when the
// connection went first or ten seconds passed.
template <class Done>
bool receiveUntil(ChatClient& client, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (client.recv(100000) == quorlin::protocol::ConnNotConnected) return done();
    }
    return true;
}

int fail(const char* what) {
    std::fprintf(stderr, "quorlin-demo: %s\n", what);
    return 1;
}

int run() {
    quorlin::test::LoopbackSyncServer server;
    std::printf("loopback sync server listening on %s:%d\n", server.kHost, server.port());

    PrintingLog log;
    PrintingListener listener;
    ChatClient client;
    client.logSink().registerLogHandler(quorlin::protocol::LOG_WARNING, 0xFFFFFF, &log);
    client.addConnectionListener(&listener);
    client.provision().setOsType(16);
    client.provision().setVersion(QUORLIN_VERSION_TEXT);
    // The trace shows the credential masked: "$t$***".
    client.setLoginInfo(quorlin::protocol::JID("demo", "quorlin#demo", "loopback.test", "quorlin-demo"),
                        "$t$demo-access-token");
    client.setServer(server.kHost, server.port());

    std::printf("connecting and logging in\n");
    if (!client.connect(false, 5)) return fail("the connect failed");
    if (!receiveUntil(client, [&] { return listener.connects == 1; })) return fail("no login");
    // The server's answer to the unread request that follows the login.
    if (!receiveUntil(client, [&] { return listener.pongs == 1; })) return fail("no answer to the unread request");

    std::printf("sending a ping\n");
    client.sendPing();
    if (!receiveUntil(client, [&] { return listener.pongs == 2; })) return fail("no pong");

    std::printf("the server closes the connection\n");
    server.closeConnection();
    if (!receiveUntil(client, [&] { return listener.disconnectReason != -1; })) return fail("no disconnect");
    if (listener.disconnectReason != quorlin::protocol::ConnStreamClosed) return fail("an unexpected reason");

    std::printf("heard connect, pong and disconnect: done\n");
    return 0;
}

} // namespace

int main() {
    try {
        return run();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

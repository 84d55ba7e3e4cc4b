// The session's login against a sync server that answers the login frame
// (PROVISION) with arbitrary frames: the login reply itself (accepted,
// refused, a redirect to another host and port), items and notices arriving
// before the login completed, statistics items ending the session. A whole
// client stack (configuration, session, chat, group and contact managers,
// database in a work folder of its own) logs in at the local service for
// every input and logs out again.
//
// Input: one option byte, then the frames. Each frame is a 2-byte
// big-endian length and that many bytes, sent as one frame of the wire
// format (the 4-byte length added here). Option bits:
//   1  the bytes after the option byte go out as they stand
//   2  the login reply (PROVISION, status OK) follows the input's frames
//   4  the stored-credential login (autoLogin): counted as logged in at
//      once, the connection made in the background
// Only the first login frame of a run gets the input; the server then ends
// the stream. A later login frame (after a redirect, a reconnect) is
// answered as the service does.
// A login fails with a connection outcome (201, 202, 206, 207, 300, 301,
// 303) or succeeds; a failed one leaves the session logged out. A redirect
// is followed only to a host the connection may dial: every name the
// process resolves passes the host check, and the connection reaches only
// this process's servers (a redirect to any loopback port goes to the sync
// server; see FuzzLoopbackOnly.h). Every listener call the run caused
// runs, and, every 64 inputs, nothing appears outside the client's own
// files.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FuzzLoopbackOnly.h"
#include "FuzzStack.h"
#include "foundation/TQTimeScale.h"
#include "protocol/Connection.h"

using namespace quorlin;

namespace {

enum Option : uint8_t {
    kRawBytes = 1,
    kLoginAfter = 2,
    kAutoLogin = 4,
};

constexpr double kTimeScale = 0.05;
// Real time an auto-login's first connection may take to come or fail.
constexpr int kConnectionWaitSeconds = 30;

void require(bool condition, const std::string& what) { test::requireThat(condition, "fuzz_login", what); }

bool isConnectionOutcome(int code) {
    for (int known : {TQError::NO_ERROR, TQError::USER_NOT_LOGIN, TQError::USER_AUTHENTICATION_FAILED,
                      TQError::USER_LOGIN_ANOTHER_DEVICE, TQError::USER_REMOVED, TQError::SERVER_NOT_REACHABLE,
                      TQError::SERVER_TIMEOUT, TQError::SERVER_UNKNOWN_ERROR})
        if (code == known) return true;
    return false;
}

class Login {
public:
    static Login& instance() {
        static Login* login = new Login();  // never torn down: threads may still run at exit
        return *login;
    }

    void run(uint8_t options, const std::string& bytes) {
        TQSessionManager& session = stack.session();
        if (session.loginState() != TQSessionManager::NOT_LOGGED_IN) stack.logout();
        {
            std::lock_guard<std::mutex> lock(mutex);
            answer = {options & kRawBytes ? bytes : test::framedChunks(bytes)};
            if (options & kLoginAfter) answer.push_back(test::loginReply());
            armed = true;
        }
        if (options & kAutoLogin) {
            // Armed before the login: its first connection's outcome.
            TQSemaphoreTracker::Ticket connection = session.connection().expectConnection();
            require(stack.autoLogin() == 0, "an auto-login failed");
            const int seconds = static_cast<int>(std::ceil(kConnectionWaitSeconds / kTimeScale));
            const auto waited = session.connection().waitForConnection(connection, seconds);
            require(waited != TQSessionConnection::ConnectionWaitResult::WAIT_TIMEOUT,
                    "no connection outcome within 30 s");
        } else {
            const int code = stack.login();
            require(isConnectionOutcome(code), "login answered " + std::to_string(code));
            if (code != TQError::NO_ERROR) {
                require(session.loginState() == TQSessionManager::NOT_LOGGED_IN,
                        "a failed login left the state " + std::to_string(session.loginState()));
                require(session.currentLogin() == nullptr, "a failed login is still current");
            }
        }
        require(stack.flushCallbacks(), "listener calls did not run");
        if (++runs % 64 == 0) {
            const std::string stray = ownFiles.stray(stack);
            require(stray.empty(), stray);
        }
    }

private:
    Login() {
        test::loopback::allowPort(service.http().port());
        test::loopback::allowPort(service.sync().port());
        test::loopback::setCatchAllPort(service.sync().port());
        test::loopback::setResolveCheck([](const std::string& host) {
            require(protocol::isUsableHost(host), "resolving an unchecked host: " + host);
        });
        service.sync().setRecording(false);
        require(stack.login() == 0, "first login failed");
        require(stack.flushCallbacks(), "login calls did not run");
        ownFiles.takeWorkFolder(stack);
        stack.logout();
        // Set once the first login is done: from here on each run's first
        // login frame gets the run's input, then the end of the stream.
        service.sync().setResponder([this](const test::ReceivedFrame& frame) -> test::LoopbackSyncServer::Reply {
            if (!frame.isProvision()) return std::nullopt;
            std::vector<std::string> reply;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!armed) return std::nullopt;
                armed = false;
                reply = answer;
            }
            service.sync().closeConnection(frame.user);
            return reply;
        });
    }

    testing::ScopedTimeScale scale{kTimeScale};
    test::OwnFiles ownFiles;
    test::TempDir logs;
    test::LogInto logInto{logs.path()};
    test::LocalService service;
    test::UserStack stack{service, "alice"};
    std::mutex mutex;
    std::vector<std::string> answer;
    bool armed = false;
    uint64_t runs = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Login::instance().run(data[0], std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}

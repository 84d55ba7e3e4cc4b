// A logged-in client stack (configuration, session, chat manager, group
// manager, database in a work folder of its own) in front of the local
// service, reading arbitrary frames from the sync server over a loopback
// connection.
//
// Input: one option byte, then the frames. Each frame is a 2-byte
// big-endian length and that many bytes, sent as one frame of the wire
// format (the 4-byte length added here). Option bits:
//   1  the bytes after the option byte go out as they stand (the framing
//      itself is fuzzed; a bad length costs a reconnect)
// After the frames the client's ping must come back. Without it the client
// is made to reconnect at once, except at every 8th dropped connection,
// where it must connect again by itself (its delayed retries take a few
// seconds of scaled time; 30 s of real time without a connection is a
// finding, the input that caused it the one reported). Waiting for the
// delayed retry each time would cost most inputs half a second. Every
// listener call the frames caused must run, and, every 64 inputs, nothing
// may have appeared outside the client's own files: in the work folder only
// the names it had after the login (and the log and SQLite side files),
// below the download folder only the user's folder, and nothing in the
// current folder. A frame that logs the user out (another device, a removed
// account) is answered by a new login before the next input.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "FuzzClientSupport.h"
#include "fixtures/ClientHarness.h"
#include "foundation/TQTimeScale.h"

using namespace quorlin;
using quorlin::test::folderNames;

namespace {

enum Option : uint8_t {
    kRawBytes = 1,
};

constexpr double kTimeScale = 0.05;
// Real time a dropped session may take to connect again by itself: room for
// several delayed retries on a loaded machine.
constexpr std::chrono::seconds kReconnectLimit{30};

// Aborts naming the broken expectation, so that a finding says which one.
void require(bool condition, const std::string& what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz_session: %s\n", what.c_str());
    std::abort();
}
constexpr long kPingMs = 5000;

bool hasSuffix(const std::string& name, const std::string& suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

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
        if (!service.sync().push(stack.user(), options & kRawBytes ? bytes : framed(bytes))) return;
        // The pong follows the frames on the same connection. Without it a
        // frame closed the connection (the session reconnects by itself), or
        // the stream now waits for the rest of a long frame (nothing ends
        // that soon).
        TQSessionManager& session = stack.session();
        if (!session.sendPing(true, kPingMs)) {
            if (!session.isConnected() && ++drops % 8 == 0) {
                awaitConnection();
            } else {
                // Armed first: until the reconnect closes the old
                // connection, only the new one answers.
                TQSemaphoreTracker::Ticket reconnected = session.expectConnection();
                session.reconnect();
                awaitConnection(&reconnected);
            }
        }
        require(stack.flushCallbacks(), "listener calls did not run");
        if (++runs % 64 == 0) requireOwnFiles();
    }

private:
    Session() {
        service.sync().setRecording(false);
        require(stack.login() == 0, "first login failed");
        require(stack.flushCallbacks(), "login calls did not run");
        workNames = folderNames(stack.workPath());
    }

    // Each 2-byte-length chunk as one frame; a tail too short for a
    // length is one frame too. Every step moves on by at least one byte.
    static std::string framed(const std::string& bytes) {
        std::string out;
        std::size_t at = 0;
        while (at < bytes.size()) {
            std::size_t length = bytes.size() - at;
            if (length >= 2) {
                const std::size_t stated = (static_cast<std::size_t>(static_cast<uint8_t>(bytes[at])) << 8) |
                                           static_cast<uint8_t>(bytes[at + 1]);
                length = std::min(stated, length - 2);
                at += 2;
            }
            const uint32_t n = static_cast<uint32_t>(length);
            const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                    static_cast<char>(n >> 8), static_cast<char>(n)};
            out.append(prefix, 4);
            out.append(bytes, at, length);
            at += length;
        }
        return out;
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
            TQSemaphoreTracker::Ticket ticket = armed ? std::move(*armed) : session.expectConnection();
            armed = nullptr;
            if (!session.isLoggedIn() || (takesAnyConnection && session.isConnected())) return;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            require(left.count() > 0, "not connected again within 30 s (connect state " +
                                          std::to_string(session.connectState()) + ", login state " +
                                          std::to_string(session.loginState()) + ")");
            // The session scales the seconds of the wait.
            const int seconds = static_cast<int>(std::ceil(left.count() / 1000.0 / kTimeScale));
            if (session.waitForConnection(ticket, seconds) == TQSessionManager::ConnectionWaitResult::CONNECTED)
                return;
        }
    }

    void requireOwnFiles() const {
        for (const std::string& name : folderNames(stack.workPath())) {
            if (workNames.count(name) || hasSuffix(name, "-journal") || hasSuffix(name, "-wal") ||
                hasSuffix(name, "-shm") || hasSuffix(name, ".log"))
                continue;
            require(false, "unexpected file in the work folder: " + name);
        }
        const std::string download = stack.workPath() + "/appdata";
        if (platform::pathExists(download)) {
            for (const std::string& name : folderNames(download))
                require(name == stack.user(), "unexpected download entry: " + name);
        }
        require(folderNames(".") == startFolder, "the current folder changed");
    }

    // Points the logger at a folder of its own before anything logs: until
    // then it writes into the current folder.
    struct LogInto {
        explicit LogInto(const std::string& path) {
            TQCoreLog* log = TQCoreLog::getInstance();
            log->setLogPath(path);
            log->setLogLevel(TQChatConfigs::LOG_WARN);
        }
    };

    testing::ScopedTimeScale scale{kTimeScale};
    const std::set<std::string> startFolder{folderNames(".")};
    test::TempDir logs;
    LogInto logInto{logs.path()};
    test::LocalService service;
    test::UserStack stack{service, "alice"};
    std::set<std::string> workNames;
    uint64_t runs = 0;
    uint64_t drops = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Session::instance().run(data[0], std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}

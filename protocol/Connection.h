#ifndef QUORLIN_PROTOCOL_CONNECTION_H
#define QUORLIN_PROTOCOL_CONNECTION_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Socket.h"
#include "protocol/ConnectionError.h"
#include "protocol/Mutex.h"

namespace quorlin::protocol {

class ConnectionDataHandler;
class LogSink;

// Whether a host name or dotted IPv4 address from outside (a redirect, the
// server list) is fit to dial: 1 to 253 characters, letters, digits, '.' and
// '-' only, not starting with '.' or '-'.
bool isUsableHost(const std::string& host);
// Whether a port number names a real TCP port (1-65535).
bool isUsablePort(long long port);

// The sync connection as the client sees it. Polled: it has no thread of its
// own. Results are ConnectionError values. The handler and the log sink are
// set once, before the first connect, and are not owned.
class ConnectionBase {
public:
    ConnectionBase(ConnectionDataHandler* handler, int port);
    virtual ~ConnectionBase() = default;
    ConnectionBase(const ConnectionBase&) = delete;
    ConnectionBase& operator=(const ConnectionBase&) = delete;

    // Opens the connection; timeout in seconds (a negative value means 40).
    virtual int connect(int timeout) = 0;
    // Waits up to timeoutMicros (-1: without limit) and delivers at most one chunk.
    virtual int recv(int timeoutMicros) = 0;
    // Writes one whole frame; false when nothing or not all of it went out.
    virtual bool send(const std::string& data) = 0;
    // The same on the connection of generation alone (see generation()):
    // false, with nothing written, once it is not the one up (it ended, or a
    // later connect began); otherwise true, whatever send answers.
    virtual bool sendOn(std::uint64_t generation, const std::string& data) = 0;
    // Receives until a call fails or the connection is cancelled.
    virtual int receive() = 0;
    // Cancels receiving; the socket stays open.
    virtual void disconnect() = 0;
    // Closes the socket and resets the state.
    virtual void cleanup() {}
    // Bytes received and handed to send since the last clean-up.
    virtual void getStatistics(int& totalIn, int& totalOut) = 0;
    // The connection a drop report names (ConnectionDataHandler::handleDrop):
    // each connect starts a new generation. 0 before the first.
    virtual std::uint64_t generation() const { return 0; }
    // Ends the connection of generation as disconnect and cleanup do, unless
    // a later connect has started: its report is then stale, nothing is done
    // and the answer is false.
    virtual bool dropGeneration(std::uint64_t generation);
    // A connection of the same kind with the same handler and port, no server
    // and no sink.
    virtual std::unique_ptr<ConnectionBase> newInstance() const = 0;

    void setDataHandler(ConnectionDataHandler* handler) { mHandler = handler; }
    void setLogSink(LogSink* logSink) { mLogSink = logSink; }
    // Used by the next connect. A port of -1 means the default port.
    void setServer(const std::string& host, int port);
    // Read without a lock, from any thread.
    ConnectionState state() const { return static_cast<ConnectionState>(mState.load()); }

protected:
    void server(std::string& host, int& port) const;
    void logDebug(const std::string& text) const;
    void logWarning(const std::string& text) const;
    void logError(const std::string& text) const;

    ConnectionDataHandler* mHandler;
    LogSink* mLogSink = nullptr;
    std::atomic<int> mState{DISCONNECTED};

private:
    mutable std::mutex mServerMutex;  // the server may be set on another thread than the connect's
    std::string mServer;
    int mPort;
};

// A plain TCP connection. Lock order: recvMutex before sendMutex. No handler
// call is made with either held.
class ConnectionTCPBase : public ConnectionBase {
public:
    // The most one receive call reads.
    static constexpr int kBufferSize = 8192;
    // Dialled when no port is set.
    static constexpr int kDefaultPort = 433;

    ConnectionTCPBase(ConnectionDataHandler* handler, int port);
    ~ConnectionTCPBase() override;

    bool send(const std::string& data) override;
    bool sendOn(std::uint64_t generation, const std::string& data) override;
    int receive() override;
    void disconnect() override;
    void cleanup() override;
    void getStatistics(int& totalIn, int& totalOut) override;
    std::uint64_t generation() const override { return mConnectEpoch.load(); }
    bool dropGeneration(std::uint64_t generation) override;

protected:
    // Opens socket; 0 or -4.
    int getSocket(platform::TcpSocket& socket);
    // Connects the open socket to host on kDefaultPort within timeout seconds:
    // 0, -4 (every failure but a timeout, a failed lookup included), -5 (empty
    // host), -6 (timed out) or -15 (a clean-up ended epoch meanwhile).
    int connectSocket(platform::TcpSocket& socket, const std::string& host, int timeout, std::uint64_t epoch);
    // Connects the open socket to host and port within timeout seconds: 0, -4
    // (connect failed, bad port), -5 (host not found), -6 (timed out) or -15
    // (a clean-up ended epoch meanwhile).
    int connectSocket(platform::TcpSocket& socket, const std::string& host, int port, int timeout,
                      std::uint64_t epoch);
    // Closes the held socket; the caller holds both locks.
    void closeSocket();
    // send and sendOn: with a generation, nothing is written unless the
    // connection of that generation is the one up.
    enum class Written { SENT, FAILED, OTHER_CONNECTION };
    Written write(const std::string& data, const std::uint64_t* generation);
    // Claims the report of the drop of epoch: true for the first claimant
    // only, so concurrent failures of one connection are reported once.
    bool claimDrop(std::uint64_t epoch);
    // Claims the drop of epoch and, when claimed, cleans that connection up.
    bool cleanupEpoch(std::uint64_t epoch);
    // The clean-up itself; the caller holds both locks.
    void cleanupLocked();
    // Cleans up unless a connect of an epoch after generation has started;
    // false then.
    bool cleanupUpTo(std::uint64_t generation);

    Mutex mSendMutex;  // serializes sends; guards the socket against a concurrent close
    Mutex mRecvMutex;  // serializes receives
    std::unique_ptr<char[]> mBuffer;
    // Changed only with both locks and mPendingMutex held; cleanup() shuts it
    // down under mPendingMutex alone, to wake a receive in its wait.
    platform::TcpSocket mSocket;
    std::atomic<int> mSocketFd{-1};      // its number, for lock-free reads and logs
    std::atomic<int> mTotalIn{0};
    std::atomic<int> mTotalOut{0};
    std::atomic<bool> mCancelled{true};  // set by disconnect and cleanup, cleared by a connect
    // Each clean-up starts a new epoch; a connect or a failure belongs to the
    // epoch it started in. Changed with both locks held.
    std::atomic<std::uint64_t> mEpoch{1};
    std::atomic<std::uint64_t> mDroppedEpoch{0};
    // The epoch of the latest connect: the generation of the connection it
    // makes. Changed with both locks and mPendingMutex held.
    std::atomic<std::uint64_t> mConnectEpoch{0};
    bool mConnectPending = false;  // a connect of the current epoch runs; both locks

    // The socket of a connect under way, which runs without the locks so that
    // a clean-up from another thread can cut it short; also guards mSocket
    // against that clean-up's shutdown.
    std::mutex mPendingMutex;
    platform::TcpSocket* mPendingSocket = nullptr;
    std::uint64_t mPendingEpoch = 0;  // the epoch of its connect
};

// The client side of the sync connection.
class ConnectionTCPClient : public ConnectionTCPBase {
public:
    explicit ConnectionTCPClient(int port);
    ConnectionTCPClient(ConnectionDataHandler* handler, int port);

    // Resolves the server and connects within timeout seconds (a negative
    // value means 40); then reports handleConnect, or handleDisconnect with
    // the reason it answers (4, 5 or 6). Answers 0 without doing anything when
    // connected or while another connect runs. A clean-up from another thread
    // cuts a connect short: it then answers 15 and reports nothing.
    int connect(int timeout) override;
    int recv(int timeoutMicros) override;
    std::unique_ptr<ConnectionBase> newInstance() const override;
};

// kind 0: a ConnectionTCPClient without handler on port 5222; other kinds: null.
std::unique_ptr<ConnectionBase> createConnection(int kind);

} // namespace quorlin::protocol

#endif

#include "protocol/Connection.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "protocol/Handlers.h"
#include "protocol/LogSink.h"

namespace quorlin::protocol {

namespace {

// The port createConnection gives a new connection.
constexpr int kCreatedPort = 5222;
// The time limit of a connect that names none, in seconds.
constexpr int kDefaultConnectTimeout = 40;
// The wait of each receive in the receive loop.
constexpr int kReceiveLoopWaitMicros = 1000000;

// connectSocket results.
constexpr int kRefused = -4;
constexpr int kHostNotFound = -5;
constexpr int kTimedOut = -6;
constexpr int kAbandoned = -15;  // a clean-up came while connecting

std::string errnoText(const platform::SocketStatus& status) {
    return "errno: " + std::to_string(status.error) + " " + status.text();
}

bool isHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

} // namespace

bool isUsableHost(const std::string& host) {
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
    for (char c : host)
        if (!isHostCharacter(c)) return false;
    return true;
}

bool isUsablePort(long long port) { return port >= 1 && port <= 65535; }

// ---- ConnectionBase

ConnectionBase::ConnectionBase(ConnectionDataHandler* handler, int port) : mHandler(handler), mPort(port) {}

void ConnectionBase::setServer(const std::string& host, int port) {
    std::lock_guard<std::mutex> lock(mServerMutex);
    mServer = host;
    mPort = port;
}

void ConnectionBase::server(std::string& host, int& port) const {
    std::lock_guard<std::mutex> lock(mServerMutex);
    host = mServer;
    port = mPort;
}

bool ConnectionBase::dropGeneration(std::uint64_t /*generation*/) {
    disconnect();
    cleanup();
    return true;
}

void ConnectionBase::logDebug(const std::string& text) const {
    if (mLogSink) mLogSink->dbg(LOG_AREA_CONNECTION, text);
}

void ConnectionBase::logWarning(const std::string& text) const {
    if (mLogSink) mLogSink->warn(LOG_AREA_CONNECTION, text);
}

void ConnectionBase::logError(const std::string& text) const {
    if (mLogSink) mLogSink->err(LOG_AREA_CONNECTION, text);
}

// ---- ConnectionTCPBase

ConnectionTCPBase::ConnectionTCPBase(ConnectionDataHandler* handler, int port)
    : ConnectionBase(handler, port), mBuffer(std::make_unique<char[]>(kBufferSize + 1)) {}

ConnectionTCPBase::~ConnectionTCPBase() { ConnectionTCPBase::cleanup(); }

bool ConnectionTCPBase::send(const std::string& data) { return write(data, nullptr) == Written::SENT; }

bool ConnectionTCPBase::sendOn(std::uint64_t generation, const std::string& data) {
    return write(data, &generation) != Written::OTHER_CONNECTION;
}

ConnectionTCPBase::Written ConnectionTCPBase::write(const std::string& data, const std::uint64_t* generation) {
    platform::SocketStatus status;
    int fd = -1;
    std::uint64_t epoch = 0;
    {
        MutexGuard lock(&mSendMutex);
        // The socket is replaced, and the epoch moved on, only under this
        // lock: the frame goes out on the connection asked for or not at all.
        if (generation && (mEpoch.load() != *generation || mConnectEpoch.load() != *generation))
            return Written::OTHER_CONNECTION;
        if (data.empty() || !mSocket.isOpen() || state() != CONNECTED) return Written::FAILED;
        status = mSocket.sendAll(data);
        fd = mSocket.fd();
        epoch = mEpoch.load();
        mTotalOut += static_cast<int>(data.size());
    }
    if (status.ok()) return Written::SENT;
    logWarning("ConnectionTCPBase::send m_socket: " + std::to_string(fd));
    // Several senders may fail on one broken socket; the first reports it.
    if (!cleanupEpoch(epoch)) return Written::FAILED;
    logError("send(): send() failed. " + errnoText(status));
    if (mHandler) mHandler->handleDrop(this, ConnNetworkError, epoch);
    return Written::FAILED;
}

int ConnectionTCPBase::receive() {
    if (mSocketFd.load() < 0) return ConnNotConnected;
    while (!mCancelled.load()) {
        const int result = recv(kReceiveLoopWaitMicros);
        if (result != ConnNoError) return result;
    }
    return ConnNotConnected;
}

// No lock: a receive in its wait would hold up the caller for the wait's
// length. The receive loop sees the flag after its current wait.
void ConnectionTCPBase::disconnect() { mCancelled = true; }

void ConnectionTCPBase::cleanup() { (void)cleanupUpTo(UINT64_MAX); }

bool ConnectionTCPBase::dropGeneration(std::uint64_t generation) { return cleanupUpTo(generation); }

bool ConnectionTCPBase::cleanupUpTo(std::uint64_t generation) {
    logWarning("cleanup() " + std::to_string(mSocketFd.load()));
    // A receive may sit in its wait holding the receive lock, for as long as
    // its caller asked. Claim this connection's drop first, so that the
    // receive the shutdown wakes reports nothing, then wake it. A connection
    // of a later generation is left alone, its drop unclaimed.
    {
        std::lock_guard<std::mutex> lock(mPendingMutex);
        if (mConnectEpoch.load() > generation) return false;
        claimDrop(std::min(mEpoch.load(), generation));
        if (mSocket.isOpen()) mSocket.shutdown();
    }
    {
        MutexGuard recvLock(&mRecvMutex);
        MutexGuard sendLock(&mSendMutex);
        // A connect may have started since, on a socket closed before.
        if (mConnectEpoch.load() > generation) return false;
        cleanupLocked();
    }
    // After the new epoch is in place, so the connect sees itself abandoned;
    // a connect started since belongs to the new epoch and goes on.
    std::lock_guard<std::mutex> lock(mPendingMutex);
    if (mPendingSocket && mPendingEpoch < mEpoch.load() && mPendingEpoch <= generation) mPendingSocket->shutdown();
    return true;
}

void ConnectionTCPBase::cleanupLocked() {
    claimDrop(mEpoch.load());
    ++mEpoch;
    mConnectPending = false;
    if (mSocket.isOpen()) closeSocket();
    mState = DISCONNECTED;
    mCancelled = true;
    mTotalIn = 0;
    mTotalOut = 0;
}

void ConnectionTCPBase::getStatistics(int& totalIn, int& totalOut) {
    totalIn = mTotalIn.load();
    totalOut = mTotalOut.load();
}

int ConnectionTCPBase::getSocket(platform::TcpSocket& socket) {
    const platform::SocketStatus status = socket.open();
    if (!status.ok()) {
        logError("getSocket(): getSocket( 2, 1, 6 ) failed. " + errnoText(status));
        return kRefused;
    }
    logDebug("getSocket(): " + std::to_string(socket.fd()));
    return 0;
}

int ConnectionTCPBase::connectSocket(platform::TcpSocket& socket, const std::string& host, int timeout,
                                     std::uint64_t epoch) {
    logDebug("connectSocket() ");
    if (host.empty()) return kHostNotFound;
    const int result = connectSocket(socket, host, kDefaultPort, timeout, epoch);
    // A failure on the default port reads as refused, whatever it was; a
    // timeout stays a timeout.
    return result < 0 && result != kTimedOut && result != kAbandoned ? kRefused : result;
}

int ConnectionTCPBase::connectSocket(platform::TcpSocket& socket, const std::string& host, int port, int timeout,
                                     std::uint64_t epoch) {
    platform::SocketStatus status = socket.startConnect(host, port);
    if (status.ok()) {
        // From here on a clean-up's shutdown ends the wait; one that came
        // before shows in the epoch.
        if (mEpoch.load() != epoch) return kAbandoned;
        status = socket.finishConnect(std::chrono::seconds(timeout));
    }
    switch (status.result) {
    case platform::SocketResult::Ok:
        return 0;
    case platform::SocketResult::HostNotFound:
        return kHostNotFound;
    default:
        if (mEpoch.load() != epoch) return kAbandoned;
        logError("connectSocket(): " + host + status.text());
        return status.result == platform::SocketResult::Timeout ? kTimedOut : kRefused;
    }
}

void ConnectionTCPBase::closeSocket() {
    logWarning("closeSocket() " + std::to_string(mSocket.fd()));
    platform::SocketStatus status;
    {
        // cleanup() shuts the socket down under this lock alone.
        std::lock_guard<std::mutex> lock(mPendingMutex);
        status = mSocket.close();
    }
    mSocketFd = -1;
    if (!status.ok()) logError("closeSocket() failed. " + errnoText(status));
}

bool ConnectionTCPBase::claimDrop(std::uint64_t epoch) {
    std::uint64_t seen = mDroppedEpoch.load();
    while (seen < epoch)
        if (mDroppedEpoch.compare_exchange_weak(seen, epoch)) return true;
    return false;
}

bool ConnectionTCPBase::cleanupEpoch(std::uint64_t epoch) {
    if (!claimDrop(epoch)) return false;
    logWarning("cleanup() " + std::to_string(mSocketFd.load()));
    MutexGuard recvLock(&mRecvMutex);
    MutexGuard sendLock(&mSendMutex);
    // A clean-up may have come between the claim and the locks; a connection
    // of a later epoch is then none of this failure's business.
    if (mEpoch.load() == epoch) cleanupLocked();
    return true;
}

// ---- ConnectionTCPClient

ConnectionTCPClient::ConnectionTCPClient(int port) : ConnectionTCPBase(nullptr, port) {}

ConnectionTCPClient::ConnectionTCPClient(ConnectionDataHandler* handler, int port)
    : ConnectionTCPBase(handler, port) {}

int ConnectionTCPClient::connect(int timeout) {
    platform::TcpSocket socket;
    std::string host;
    int port = -1;
    std::uint64_t epoch = 0;
    int result = 0;
    {
        MutexGuard recvLock(&mRecvMutex);
        MutexGuard sendLock(&mSendMutex);
        if (!mHandler) return ConnNotConnected;
        const int current = state();
        if (mConnectPending || (mSocket.isOpen() && (current == CONNECTING || current == CONNECTED)))
            return ConnNoError;
        if (mSocket.isOpen()) closeSocket();
        mState = CONNECTING;
        mConnectPending = true;
        epoch = mEpoch.load();
        server(host, port);
        result = getSocket(socket);
        std::lock_guard<std::mutex> lock(mPendingMutex);
        mConnectEpoch = epoch;
        if (result == 0) {
            mPendingSocket = &socket;
            mPendingEpoch = epoch;
        }
    }
    if (timeout < 0) timeout = kDefaultConnectTimeout;

    // The lookup and the TCP connect run without the locks: sends and
    // receives answer at once meanwhile (not connected), and a clean-up from
    // another thread shuts the socket down and need not wait.
    if (result == 0)
        result = port == -1 ? connectSocket(socket, host, timeout, epoch)
                            : connectSocket(socket, host, port, timeout, epoch);
    {
        std::lock_guard<std::mutex> lock(mPendingMutex);
        if (mPendingSocket == &socket) mPendingSocket = nullptr;
    }
    if (result != 0) socket.close();

    bool abandoned = false;
    {
        MutexGuard recvLock(&mRecvMutex);
        MutexGuard sendLock(&mSendMutex);
        abandoned = mEpoch.load() != epoch;
        if (!abandoned) {
            mConnectPending = false;
            if (result == 0) {
                std::lock_guard<std::mutex> lock(mPendingMutex);
                mSocket = std::move(socket);
                mSocketFd = mSocket.fd();
                mState = CONNECTED;
                mCancelled = false;
            }
        }
    }
    if (abandoned) {
        logWarning("connect(): cancelled");
        return ConnNotConnected;
    }
    if (result == 0) {
        mHandler->handleConnect(this);
        return ConnNoError;
    }
    switch (result) {
    case kTimedOut:
        logError("connect(): connect timeout");
        break;
    case kHostNotFound:
        logError("connect(): host not found");
        break;
    case kRefused:
        logError("connect(): connection refused");
        break;
    default:
        logError("connect(): Unkown error condition");
        break;
    }
    // The state stays CONNECTING until the handler cleans up.
    mHandler->handleDrop(this, -result, epoch);
    return -result;
}

int ConnectionTCPClient::recv(int timeoutMicros) {
    platform::SocketStatus status;
    std::size_t received = 0;
    std::string chunk;
    std::uint64_t epoch = 0;
    {
        MutexGuard lock(&mRecvMutex);
        if (mCancelled.load() || !mSocket.isOpen() || state() != CONNECTED) return ConnNotConnected;
        epoch = mEpoch.load();
        status = mSocket.waitReadable(timeoutMicros < 0 ? -1 : timeoutMicros);
        if (status.result == platform::SocketResult::Timeout) return ConnNoError;
        if (status.ok()) status = mSocket.receive(mBuffer.get(), kBufferSize, received);
        if (status.ok()) {
            mTotalIn += static_cast<int>(received);
            mBuffer[received] = '\0';
            chunk.assign(mBuffer.get(), received);
        }
    }
    if (status.ok()) {
        if (mHandler) mHandler->handleReceivedData(this, chunk);
        return ConnNoError;
    }
    int reason = ConnStreamClosed;
    if (status.result == platform::SocketResult::Closed) {
        // The client cleans up after a closed stream; report it unless the
        // connection was dropped meanwhile.
        if (!claimDrop(epoch)) return ConnNotConnected;
    } else {
        if (!cleanupEpoch(epoch)) return ConnNotConnected;
        logError("recv(): recv() failed. " + errnoText(status));
        reason = ConnNetworkError;
    }
    if (mHandler) mHandler->handleDrop(this, reason, epoch);
    return reason;
}

std::unique_ptr<ConnectionBase> ConnectionTCPClient::newInstance() const {
    std::string host;
    int port = -1;
    server(host, port);
    return std::make_unique<ConnectionTCPClient>(mHandler, port);
}

std::unique_ptr<ConnectionBase> createConnection(int kind) {
    if (kind != 0) return nullptr;
    return std::make_unique<ConnectionTCPClient>(kCreatedPort);
}

} // namespace quorlin::protocol

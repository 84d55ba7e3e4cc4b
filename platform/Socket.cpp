/*
 * Wraps POSIX calls for one IPv4 TCP client socket, and every call answers a SocketStatus carrying
 * the errno saved right at the failing call. A connect is split in two: startConnect resolves the
 * host and starts a non-blocking connect, and finishConnect waits in pollOne for writability and
 * then puts the descriptor back into blocking mode. Sends and receives after that block, with
 * sends bounded by the send timeout set in open. pollOne works against a steady-clock deadline, so
 * a signal or a capped wait resumes with the time left.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace quorlin::platform {
namespace {

using Clock = std::chrono::steady_clock;

SocketStatus fail(SocketResult result, int error) { return SocketStatus{result, error}; }

// strerror_r comes in two flavours; take whichever this C library has.
[[maybe_unused]] const char* pickText(const char* gnuResult, const char*) { return gnuResult; }
// Overload resolution on strerror_r's return type picks this one for the XSI variant, which fills
// the buffer and returns 0. The GNU variant returns the text itself, which need not be the buffer.
[[maybe_unused]] const char* pickText(int xsiResult, const char* buffer) {
    return xsiResult == 0 ? buffer : nullptr;
}

// poll on one descriptor until an event of interest or the deadline; EINTR
// restarts the wait with what is left of the limit. Answers the poll result
// (1 ready, 0 timed out, -1 failed with errno set).
int pollOne(int fd, short events, std::int64_t timeoutMicros, short& revents) {
    // The cap is 100 days in microseconds; a longer limit is cut to it, so adding it to now cannot
    // overflow the clock's range.
    constexpr std::int64_t kLongest = 100LL * 24 * 3600 * 1000000;  // keeps the deadline arithmetic in range
    const bool unlimited = timeoutMicros < 0;
    if (timeoutMicros > kLongest) timeoutMicros = kLongest;
    const Clock::time_point deadline =
        unlimited ? Clock::time_point::max() : Clock::now() + std::chrono::microseconds(timeoutMicros);
    for (;;) {
        int waitMs = -1;
        if (!unlimited) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            // Round up so a short wait is a wait, not a busy look.
            const std::int64_t ms = left <= 0 ? 0 : (left + 999) / 1000;
            // poll takes int milliseconds, so a wait beyond INT_MAX ms is split: the capped poll
            // ends early and the check below loops again. For example, 1500 µs left rounds up to 2
            // ms, and 1 µs rounds up to 1 ms.
            waitMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, waitMs);
        if (n < 0 && errno == EINTR) continue;
        // Only a timeout at or past the deadline is reported as 0; with an unlimited wait, poll
        // never returns 0.
        if (n == 0 && !unlimited && Clock::now() < deadline) continue;  // a capped wait ran out early
        revents = p.revents;
        return n;
    }
}

// Writes the flags back only when O_NONBLOCK actually changes, so a socket already in the wanted
// mode costs one fcntl.
SocketStatus setBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return fail(SocketResult::Error, errno);
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) return fail(SocketResult::Error, errno);
    return {};
}

// ETIMEDOUT means the kernel gave up on the handshake and becomes Timeout; every other error,
// including one from getpeername below, becomes Refused.
SocketStatus connectFailure(int error) {
    return fail(error == ETIMEDOUT ? SocketResult::Timeout : SocketResult::Refused, error);
}

// Waits for a started connect on a non-blocking socket within limit: poll
// waits for writability and SO_ERROR tells how it ended.
SocketStatus awaitConnect(int fd, std::chrono::milliseconds limit) {
    // A negative limit becomes -1, which pollOne treats as no deadline; otherwise it is converted
    // to microseconds, so 250 ms is 250000.
    const std::int64_t micros =
        limit.count() < 0 ? -1 : std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    short revents = 0;
    const int n = pollOne(fd, POLLOUT, micros, revents);
    if (n < 0) return fail(SocketResult::Error, errno);
    if (n == 0) return fail(SocketResult::Timeout, ETIMEDOUT);

    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return fail(SocketResult::Error, errno);
    if (error != 0) return connectFailure(error);
    // A socket shut down before its connect started reads ready (hang-up)
    // with no error while the handshake is still under way.
    sockaddr_in peer{};
    length = sizeof peer;
    // getpeername succeeds only on an established connection, so its failure here is reported as a
    // failed connect.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) < 0) return connectFailure(errno);
    return {};
}

}  // namespace

// The captured error takes precedence over the result's wording: a Timeout from awaitConnect
// carries ETIMEDOUT and prints the system text, while one from waitReadable carries 0 and prints
// timed out.
std::string SocketStatus::text() const {
    if (error != 0) return errorText(error);
    switch (result) {
        case SocketResult::Ok: return "success";
        case SocketResult::Refused: return "connection refused";
        case SocketResult::HostNotFound: return "host not found";
        case SocketResult::Timeout: return "timed out";
        case SocketResult::Closed: return "closed by peer";
        case SocketResult::Error: break;
    }
    return "socket error";
}

std::string errorText(int error) {
    char buffer[256] = {};
    const char* text = pickText(::strerror_r(error, buffer, sizeof buffer), buffer);
    // An empty or missing text falls back to the number, as in Unknown error 9999.
    if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(error);
    return text;
}

SocketStatus resolveIPv4(const std::string& host, std::uint32_t& address) {
    if (host.empty()) return fail(SocketResult::HostNotFound, 0);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        if (found != nullptr) ::freeaddrinfo(found);
        return fail(SocketResult::HostNotFound, 0);
    }
    // Starts as HostNotFound, so a list with no usable IPv4 entry answers that. address is written
    // only on success and is left as it was otherwise.
    SocketStatus status = fail(SocketResult::HostNotFound, 0);
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr || entry->ai_addrlen != sizeof(sockaddr_in))
            continue;
        address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
        status = SocketStatus{};
        break;
    }
    ::freeaddrinfo(found);
    return status;
}

TcpSocket::~TcpSocket() { close(); }

// Moving leaves the source at -1, so its destructor and close() release nothing.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        close();
        mFd = std::exchange(other.mFd, -1);
    }
    return *this;
}

SocketStatus TcpSocket::open() {
    close();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return fail(SocketResult::Error, errno);
    const auto ms = kSendTimeout.count();
    // Splits the millisecond constant into seconds and microseconds: 5000 ms gives 5 s and 0 µs,
    // and 1500 ms would give 1 s and 500000 µs.
    timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) < 0) {
        const int error = errno;
        ::close(fd);
        return fail(SocketResult::Error, error);
    }
    mFd = fd;
    return {};
}

SocketStatus TcpSocket::connect(const std::string& host, int port, std::chrono::milliseconds limit) {
    const SocketStatus started = startConnect(host, port);
    return started.ok() ? finishConnect(limit) : started;
}

SocketStatus TcpSocket::startConnect(const std::string& host, int port) {
    if (mFd < 0) return fail(SocketResult::Error, EBADF);
    if (port < 1 || port > 65535) return fail(SocketResult::Error, EINVAL);
    std::uint32_t ip = 0;
    SocketStatus status = resolveIPv4(host, ip);
    if (!status.ok()) return status;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = ip;

    // Non-blocking until finishConnect, so the connect runs in the background.
    status = setBlocking(mFd, false);
    if (!status.ok()) return status;
    // A connect that completes at once answers Ok while the socket is still non-blocking;
    // finishConnect then finds it writable and restores blocking mode.
    if (::connect(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return {};
    const int started = errno;
    // EINTR leaves the connect going on in the background, like EINPROGRESS.
    if (started == EINPROGRESS || started == EINTR) return {};
    // An immediate failure restores blocking mode before reporting, and the socket stays open as
    // connect's contract describes.
    setBlocking(mFd, true);
    return connectFailure(started);
}

SocketStatus TcpSocket::finishConnect(std::chrono::milliseconds limit) {
    if (mFd < 0) return fail(SocketResult::Error, EBADF);
    const SocketStatus status = awaitConnect(mFd, limit);
    // Blocking mode is restored whatever the wait came to. A failed wait is reported first; a
    // failing fcntl shows only after a successful wait.
    const SocketStatus restored = setBlocking(mFd, true);
    return status.ok() ? restored : status;
}

SocketStatus TcpSocket::waitReadable(std::int64_t timeoutMicros) const {
    if (mFd < 0) return fail(SocketResult::Error, EBADF);
    short revents = 0;
    const int n = pollOne(mFd, POLLIN, timeoutMicros < 0 ? -1 : timeoutMicros, revents);
    if (n < 0) return fail(SocketResult::Error, errno);
    if (n == 0) return fail(SocketResult::Timeout, 0);
    if (revents & POLLNVAL) return fail(SocketResult::Error, EBADF);
    // POLLHUP and POLLERR count as readable: the receive that follows reports them.
    return {};
}

SocketStatus TcpSocket::sendAll(const void* data, std::size_t size) const {
    if (mFd < 0) return fail(SocketResult::Error, EBADF);
    const char* next = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        const ssize_t n = ::send(mFd, next, left, MSG_NOSIGNAL);
        if (n < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            // With the SO_SNDTIMEO set in open, a blocking send that waits past kSendTimeout
            // without sending fails with EAGAIN and is reported as Timeout. Bytes already sent
            // stay sent.
            if (error == EAGAIN || error == EWOULDBLOCK) return fail(SocketResult::Timeout, error);
            return fail(SocketResult::Error, error);
        }
        next += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

SocketStatus TcpSocket::receive(void* buffer, std::size_t capacity, std::size_t& received) const {
    received = 0;
    if (mFd < 0) return fail(SocketResult::Error, EBADF);
    if (capacity == 0) return fail(SocketResult::Error, EINVAL);
    for (;;) {
        const ssize_t n = ::recv(mFd, buffer, capacity, 0);
        if (n > 0) {
            received = static_cast<std::size_t>(n);
            return {};
        }
        // A zero-byte read with capacity above 0 is end of stream, which is why capacity 0 is
        // refused above.
        if (n == 0) return fail(SocketResult::Closed, 0);
        const int error = errno;
        if (error != EINTR) return fail(SocketResult::Error, error);
    }
}

SocketStatus TcpSocket::shutdown() const {
    if (mFd < 0) return fail(SocketResult::Error, EBADF);
    if (::shutdown(mFd, SHUT_RDWR) < 0) return fail(SocketResult::Error, errno);
    return {};
}

SocketStatus TcpSocket::close() {
    if (mFd < 0) return {};
    // mFd is cleared before ::close, so isOpen() is false even when close fails.
    const int fd = std::exchange(mFd, -1);
    // On Linux the descriptor is gone even when close reports EINTR: never retry.
    if (::close(fd) < 0) return fail(SocketResult::Error, errno);
    return {};
}

}  // namespace quorlin::platform

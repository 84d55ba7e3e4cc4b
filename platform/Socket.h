#ifndef QUORLIN_PLATFORM_SOCKET_H
#define QUORLIN_PLATFORM_SOCKET_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorlin::platform {

// What a socket call came to. Each call documents which of these it answers.
enum class SocketResult {
    Ok,
    Refused,       // the TCP connect failed (ECONNREFUSED, ENETUNREACH, ...)
    HostNotFound,  // empty host, failed lookup, or no IPv4 address for it
    Timeout,       // the time limit ran out (connect, readability wait, send timeout)
    Closed,        // the peer closed the stream (a receive read end of file)
    Error,         // any other failure; see SocketStatus::error
};

// The outcome of one call, with the error number captured at the failing
// system call itself (before anything else could overwrite errno).
struct SocketStatus {
    SocketResult result = SocketResult::Ok;
    int error = 0;  // errno of the failing call; 0 on success and where no call set one

    bool ok() const { return result == SocketResult::Ok; }
    // The system's text for error, or a short description of result when error is 0.
    std::string text() const;
};

// The C library's text for an error number (strerror_r, so thread-safe).
std::string errorText(int error);

// Looks a host name or dotted address up for IPv4 only. On success address holds
// the first IPv4 address in network byte order. Answers Ok or HostNotFound (an
// empty host, a failed lookup, or a result that is not a 4-byte IPv4 address).
// Blocks for as long as the system resolver takes.
SocketStatus resolveIPv4(const std::string& host, std::uint32_t& address);

// One IPv4 TCP socket, closed when the object goes away. Movable, not copyable.
//
// Threads: one thread may send while another waits for and receives data, so a
// transport can keep separate send and receive locks. open, connect, close and
// moves need exclusive use of the object; the owner's locks provide it.
class TcpSocket {
public:
    // Sends block for at most this long before answering Timeout.
    static constexpr std::chrono::milliseconds kSendTimeout{5000};

    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;

    bool isOpen() const { return mFd >= 0; }
    int fd() const { return mFd; }

    // Creates the socket (close-on-exec, send timeout kSendTimeout), closing any
    // socket held before. Answers Ok or Error; on Error no socket is held.
    SocketStatus open();

    // Resolves host (resolveIPv4) and connects to port (1-65535) within limit.
    // The connect runs non-blocking and the socket is back in blocking mode when
    // this returns. A negative limit leaves the bound to the kernel.
    // Answers Ok, HostNotFound, Refused (the connect failed; error says why),
    // Timeout (limit ran out, or the kernel gave up: ETIMEDOUT) or Error (no
    // socket open, a port out of range, or a failing fcntl/poll). The socket
    // stays open after a failure; close it or open again before another connect.
    SocketStatus connect(const std::string& host, int port, std::chrono::milliseconds limit);

    // connect in two halves, for an owner that must be able to end a connect
    // from another thread (shutdown) however far it got. startConnect resolves
    // host and starts the connect without waiting: Ok means it is under way
    // (or done); any other answer is final, as for connect. finishConnect, only
    // after startConnect answered Ok, waits for the outcome within limit and
    // answers as connect does. A shutdown after startConnect returned ends that
    // wait at once.
    SocketStatus startConnect(const std::string& host, int port);
    SocketStatus finishConnect(std::chrono::milliseconds limit);

    // Waits until data, end of file or an error is ready to be read, for at most
    // timeoutMicros microseconds (-1: without limit; 0: just a look). Signals
    // (EINTR) do not end the wait early. Answers Ok (the next receive will not
    // block), Timeout (nothing within the limit) or Error (no socket, poll failed).
    SocketStatus waitReadable(std::int64_t timeoutMicros) const;

    // Writes every byte of data, going on after partial writes and signals. Never
    // raises SIGPIPE. Answers Ok, Timeout (the send timeout ran out, error
    // EAGAIN) or Error (EPIPE, ECONNRESET, no socket, ...). After a failure part
    // of data may have gone out.
    SocketStatus sendAll(const void* data, std::size_t size) const;
    SocketStatus sendAll(const std::string& data) const { return sendAll(data.data(), data.size()); }

    // Reads one chunk of at most capacity (> 0) bytes into buffer, blocking
    // until some arrive. Answers Ok with received > 0, Closed (received 0: the
    // peer closed the stream) or Error (ECONNRESET, no socket, capacity 0, ...).
    SocketStatus receive(void* buffer, std::size_t capacity, std::size_t& received) const;

    // Shuts both directions down but keeps the descriptor: a connect under way
    // on another thread ends at once (Refused, ECONNRESET) and waits on the
    // socket wake up. Safe while another thread uses the socket, provided
    // nobody closes it meanwhile. Answers Ok or Error (no socket, or a socket
    // neither connected nor connecting: ENOTCONN).
    SocketStatus shutdown() const;

    // Closes the socket; afterwards isOpen() is false whatever the outcome.
    // Answers Ok or Error with the error number of close (the descriptor is
    // released either way). Closing no socket answers Ok.
    SocketStatus close();

private:
    int mFd = -1;
};

}  // namespace quorlin::platform

#endif

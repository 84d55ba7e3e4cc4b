#ifndef QUORLIN_BENCH_RAWLOOPBACK_H
#define QUORLIN_BENCH_RAWLOOPBACK_H

// Plain POSIX sockets on 127.0.0.1 for the benchmarks' baselines: frames of
// four bytes of length, then the body, read and written with send/recv.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quorlin::bench {

inline int listenLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen");
    port = ntohs(address.sin_port);
    return fd;
}

// A socket connected to 127.0.0.1:port, with Nagle's delay off; -1 on failure.
inline int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool readExactly(int fd, char* buffer, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = ::recv(fd, buffer + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

inline bool writeAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// A frame of `total` bytes, length prefix included.
inline std::string frameOf(std::size_t total) {
    std::string bytes(total, 'x');
    const std::uint32_t body = htonl(static_cast<std::uint32_t>(total - 4));
    bytes.replace(0, 4, reinterpret_cast<const char*>(&body), 4);
    return bytes;
}

// The body of the next frame into buffer.
inline bool readFrameOf(int fd, std::string& buffer) {
    char prefix[4];
    if (!readExactly(fd, prefix, 4)) return false;
    std::uint32_t body = 0;
    std::memcpy(&body, prefix, 4);
    buffer.resize(ntohl(body));
    return readExactly(fd, buffer.data(), buffer.size());
}

}  // namespace quorlin::bench

#endif

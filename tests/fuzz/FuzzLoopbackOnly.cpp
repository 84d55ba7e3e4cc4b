/*
 * Puts its own connect() and getaddrinfo() in front of the C library's, keeping the allowed ports,
 * the catch-all port and the resolve check in one process-wide Rules object behind a mutex. The
 * three setters only write those rules. The two exported functions read the rules under the lock,
 * then hand the call to the next definition found through dlsym, sometimes with a rewritten
 * address or with the numeric-only flag added.
 */
#include "FuzzLoopbackOnly.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

namespace quorlin::test::loopback {

namespace {

struct Rules {
    std::mutex mutex;
    std::set<int> ports;
    int catchAll = 0;
    std::function<void(const std::string&)> check;
};

Rules& rules() {
    static Rules* shared = new Rules();  // never freed: threads may connect at exit
    return *shared;
}

// Finds the next definition of the name after this object; with none there is nothing to forward
// to, so the process aborts.
template <class Function>
Function real(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    if (!found) std::abort();
    return reinterpret_cast<Function>(found);
}

}  // namespace

void allowPort(int port) {
    std::lock_guard<std::mutex> lock(rules().mutex);
    rules().ports.insert(port);
}

void setCatchAllPort(int port) {
    std::lock_guard<std::mutex> lock(rules().mutex);
    rules().catchAll = port;
}

void setResolveCheck(std::function<void(const std::string&)> check) {
    std::lock_guard<std::mutex> lock(rules().mutex);
    rules().check = std::move(check);
}

}  // namespace quorlin::test::loopback

using quorlin::test::loopback::real;
using quorlin::test::loopback::rules;

// Exported: libcurl and the C library's other users reach these, not the
// library's own.
extern "C" __attribute__((visibility("default"))) int connect(int fd, const struct sockaddr* address, socklen_t length) {
    using Connect = int (*)(int, const struct sockaddr*, socklen_t);
    static const Connect next = real<Connect>("connect");
    if (address == nullptr) return next(fd, address, length);
    if (address->sa_family == AF_INET6) {
        errno = ENETUNREACH;
        return -1;
    }
    // The length check comes before the memcpy, so a shorter address is never read past its end.
    if (address->sa_family != AF_INET || length < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return next(fd, address, length);
    sockaddr_in target;
    std::memcpy(&target, address, sizeof(target));
    if ((ntohl(target.sin_addr.s_addr) >> 24) != 127) {
        errno = ENETUNREACH;
        return -1;
    }
    int catchAll = 0;
    {
        std::lock_guard<std::mutex> lock(rules().mutex);
        // A registered port connects as asked, with its address left unchanged.
        if (rules().ports.count(ntohs(target.sin_port))) return next(fd, address, length);
        catchAll = rules().catchAll;
    }
    if (catchAll == 0) {
        errno = ECONNREFUSED;
        return -1;
    }
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<uint16_t>(catchAll));
    return next(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
}

extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
    using GetAddrInfo = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const GetAddrInfo next = real<GetAddrInfo>("getaddrinfo");
    if (node != nullptr) {
        std::function<void(const std::string&)> check;
        {
            std::lock_guard<std::mutex> lock(rules().mutex);
            // The check is copied under the lock and called outside it, so a check that calls the
            // setters does not block on the non-recursive mutex.
            check = rules().check;
        }
        if (check) check(node);
    }
    // Numeric addresses only: nothing is asked of a name server.
    struct addrinfo numeric {};
    // Works on a copy, so the caller's hints stay unmodified; with null hints the copy starts
    // zeroed.
    if (hints != nullptr) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return next(node, service, &numeric, result);
}

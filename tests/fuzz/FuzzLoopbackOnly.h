#ifndef QUORLIN_TEST_FUZZ_FUZZLOOPBACKONLY_H
#define QUORLIN_TEST_FUZZ_FUZZLOOPBACKONLY_H

// Keeps a fuzz target's network on this process's own servers, whatever
// address the fuzz bytes name (a redirect of the sync connection, a Location
// an HTTP reply sends). A target that links FuzzLoopbackOnly.cpp gets its own
// connect() and getaddrinfo() in front of the C library's, for its own code
// and for libcurl alike:
// - host names are never looked up: only numeric addresses resolve (no DNS
//   query leaves the process);
// - a TCP connect reaches 127.0.0.1 at a port a server of the target
//   registered (allowPort); one to another loopback port goes to the
//   catch-all port when one is set, else is refused (ECONNREFUSED); one to
//   any other address, IPv6 included, is refused (ENETUNREACH).
// Sockets of other families (the C library's own) pass as they are.

#include <functional>
#include <string>

namespace quorlin::test::loopback {

// A port of a server the target runs on 127.0.0.1.
void allowPort(int port);
// Where connects to unregistered loopback ports go (0: refused).
void setCatchAllPort(int port);
// Called with every host name given to getaddrinfo, before it is answered;
// a target checks there what may be looked up at all.
void setResolveCheck(std::function<void(const std::string&)> check);

}  // namespace quorlin::test::loopback

#endif

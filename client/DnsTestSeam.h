#ifndef QUORLIN_CLIENT_DNSTESTSEAM_H
#define QUORLIN_CLIENT_DNSTESTSEAM_H

#include <string>

// For tests only (never exported): the resolver addresses the server list is
// downloaded from before any list names its own resolvers, so that a test
// can point them at a local server or at a closed port.
namespace quorlin::dns::testing {

// Complete addresses ending in "/quorlin/server.json", without a query. An
// empty backup address means there is none.
void setResolverAddresses(const std::string& defaultAddress, const std::string& backupAddress);
// The built-in addresses again.
void resetResolverAddresses();

}  // namespace quorlin::dns::testing

#endif

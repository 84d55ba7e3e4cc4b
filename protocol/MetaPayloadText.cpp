#include "protocol/Meta.h"

namespace quorlin::protocol {

// No body node exists yet to decode the payload with, so it renders empty.
std::string Meta::bodyToString() { return std::string(); }

} // namespace quorlin::protocol

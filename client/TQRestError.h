#ifndef QUORLIN_CLIENT_TQRESTERROR_H
#define QUORLIN_CLIENT_TQRESTERROR_H

#include <string>

namespace quorlin {

// The "error" text of a REST refusal ("duplicate_unique_property_exists",
// "illegal_argument", ...); "" when the answer is no JSON object or has no
// such text.
std::string restErrorText(const std::string& body);

}  // namespace quorlin

#endif

#ifndef QUORLIN_CLIENT_TQURLENCODE_H
#define QUORLIN_CLIENT_TQURLENCODE_H

#include <string>

namespace quorlin {

// The one percent-encoder for every path segment and query value the library
// builds from an id, a name, a cursor or a version: ASCII letters, digits and
// "-", "_", ".", "~" stay; every other byte becomes "%" and two upper-case
// hexadecimal digits ("org#app" -> "org%23app", "a/b" -> "a%2Fb"). A text
// that is "." or ".." as a whole has its dots encoded too ("%2E", "%2E%2E"),
// so that it stays a segment of its own name.
std::string urlEncode(const std::string& text);

}  // namespace quorlin

#endif

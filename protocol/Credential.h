#ifndef QUORLIN_PROTOCOL_CREDENTIAL_H
#define QUORLIN_PROTOCOL_CREDENTIAL_H

#include <string>

namespace quorlin::protocol {

// How the login credential (the token prefix followed by the access token)
// is kept out of what is written down.

// The credential itself as a dump shows it: "$t$***" when it starts with the
// token prefix, else "***".
std::string maskCredential(const std::string& auth);

// A text with every credential in it masked: what follows each token prefix,
// up to a space, a quote or a closing bracket, becomes "***".
std::string redactCredential(const std::string& text);

}  // namespace quorlin::protocol

#endif

/*
 * Masks login credentials for logs. maskCredential replaces a whole credential, keeping the token
 * prefix when it is present. redactCredential scans for each token prefix and masks the run after
 * it up to a character endsCredential accepts.
 */
#include "protocol/Credential.h"

#include "foundation/TQConstants.h"
#include "protocol/BaseNode.h"

namespace quorlin::protocol {

namespace {

bool endsCredential(char c) {
    switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
    case '"': case '\'': case ',': case ';': case ')': case ']': case '}': case '<': case '>':
        return true;
    default:
        return false;
    }
}

}  // namespace

std::string maskCredential(const std::string& auth) {
    // An auth shorter than the prefix compares unequal and gets the bare mask.
    if (auth.compare(0, TOKEN_PREFIX.size(), TOKEN_PREFIX) == 0) return TOKEN_PREFIX + BaseNode::kMaskedSecret;
    return BaseNode::kMaskedSecret;
}

std::string redactCredential(const std::string& text) {
    std::string out;
    std::string::size_type from = 0;
    for (;;) {
        const std::string::size_type found = text.find(TOKEN_PREFIX, from);
        if (found == std::string::npos) break;
        std::string::size_type end = found + TOKEN_PREFIX.size();
        // Everything up to and including the prefix is copied unchanged.
        out.append(text, from, end - from);
        const std::string::size_type secret = end;
        while (end < text.size() && !endsCredential(text[end])) ++end;
        // A prefix followed at once by a delimiter or the end of the text gets no mask.
        if (end > secret) out += BaseNode::kMaskedSecret;
        from = end;
    }
    out.append(text, from, std::string::npos);
    return out;
}

}  // namespace quorlin::protocol

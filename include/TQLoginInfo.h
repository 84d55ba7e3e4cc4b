#ifndef QUORLIN_TQLOGININFO_H
#define QUORLIN_TQLOGININFO_H

#include <string>

#include "QuorlinExport.h"

namespace quorlin {

// The logged-in user's name, password and token, as the library keeps them.
class QUORLIN_API TQLoginInfo {
public:
    TQLoginInfo() = default;
    TQLoginInfo(const TQLoginInfo&) = default;
    TQLoginInfo& operator=(const TQLoginInfo&) = default;
    virtual ~TQLoginInfo();

    virtual const std::string& loginUser() const = 0;
    virtual const std::string& loginPassword() const = 0;
    virtual const std::string& loginToken() const = 0;
};

}  // namespace quorlin

#endif

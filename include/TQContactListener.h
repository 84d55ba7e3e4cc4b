#ifndef QUORLIN_TQCONTACTLISTENER_H
#define QUORLIN_TQCONTACTLISTENER_H

#include <string>

#include "QuorlinExport.h"

namespace quorlin {

// Contact events; the application handles all five.
class QUORLIN_API TQContactListener {
public:
    TQContactListener() = default;
    TQContactListener(const TQContactListener&) = default;
    TQContactListener& operator=(const TQContactListener&) = default;
    // Virtual so that a listener deleted through this interface is destroyed
    // whole.
    virtual ~TQContactListener();

    virtual void onContactAdded(const std::string& userName) = 0;
    virtual void onContactDeleted(const std::string& userName) = 0;
    virtual void onContactInvited(const std::string& userName, const std::string& reason) = 0;
    virtual void onContactAgreed(const std::string& userName) = 0;
    virtual void onContactRefused(const std::string& userName) = 0;
};

}  // namespace quorlin

#endif

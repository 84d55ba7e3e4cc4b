#ifndef QUORLIN_CHAT_TQGROUPLOOKUP_H
#define QUORLIN_CHAT_TQGROUPLOOKUP_H

#include <memory>
#include <string>

#include "TQError.h"
#include "TQGroup.h"
#include "client/TQLogin.h"

namespace quorlin {

// What the receive side asks of the group manager about a group message
// whose group is not among the user's known groups. The group manager
// (in social/, built on top of chat/) implements it and is handed to
// TQChatManager::setGroupManager.
class TQGroupLookup {
public:
    virtual ~TQGroupLookup() = default;

    // The group's details from the service, with its members, for the login
    // the received item belongs to: null, or error set, when the lookup
    // failed (USER_NOT_LOGIN once that login ended: the read is aborted).
    virtual std::shared_ptr<TQGroup> lookupGroup(const TQLoginRef& login, const std::string& groupId,
                                                 TQError& error) = 0;
    // Records the group as one of the user's (store and lists) while login
    // is current; false, and nothing done, once it ended.
    virtual bool saveMyGroup(const TQLoginRef& login, const std::shared_ptr<TQGroup>& group) = 0;
};

}  // namespace quorlin

#endif

#ifndef QUORLIN_STORE_TQCHATROOMPRIVATE_H
#define QUORLIN_STORE_TQCHATROOMPRIVATE_H

#include <memory>
#include <string>

#include "TQChatroom.h"
#include "store/TQGroupPrivate.h"

namespace quorlin {

// A chat room's private part: a group's, marked as a room. Its service reads
// its details under "/chatrooms/", keeps the owner in its member list, and
// reports a room the service does not know as CHATROOM_NOT_EXIST.
class TQChatroomPrivate : public TQGroupPrivate {
public:
    explicit TQChatroomPrivate(const std::string& id) : TQGroupPrivate(id, true) {}

    static std::shared_ptr<TQChatroom> makeChatroom(const std::string& id);
    static TQChatroomPrivate& of(const TQChatroom& room);
};

}  // namespace quorlin

#endif

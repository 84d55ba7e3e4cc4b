#ifndef QUORLIN_TQCHATROOM_H
#define QUORLIN_TQCHATROOM_H

#include "QuorlinExport.h"
#include "TQBaseObject.h"

namespace quorlin {

// A chat room. Only the leave reason is here so far; the rest of the class
// arrives with the chat-room model.
class QUORLIN_API TQChatroom : public TQBaseObject {
public:
    // Why the user is no longer in a chat room.
    enum TQChatroomLeaveReason {
        BE_KICKED = 0,
        DESTROYED = 1
    };
};

}  // namespace quorlin

#endif

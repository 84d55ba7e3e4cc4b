#ifndef QUORLIN_TQCHATROOM_H
#define QUORLIN_TQCHATROOM_H

#include <memory>
#include <string>
#include <vector>

#include "QuorlinExport.h"
#include "TQBaseObject.h"

namespace quorlin {

class TQChatroomPrivate;

// A chat room: what the application reads of it. One object per room id
// while anybody holds it; the library keeps it up to date. Made by the
// library only. Each accessor takes the room's lock while it reads and
// returns a copy.
class QUORLIN_API TQChatroom : public TQBaseObject {
public:
    // Why the user is no longer in a chat room.
    enum TQChatroomLeaveReason {
        BE_KICKED = 0,
        DESTROYED = 1
    };

    ~TQChatroom() override;
    TQChatroom(const TQChatroom&) = delete;
    TQChatroom& operator=(const TQChatroom&) = delete;

    // Never changes.
    const std::string& chatroomId() const;
    std::string chatroomSubject() const;
    std::string chatroomDescription() const;
    std::string owner() const;
    int chatroomMemberCount() const;
    // 0 while the room's capacity is not known.
    int chatroomMemberMaxCount() const;
    // Empty while the members are not known; the owner is listed too.
    std::vector<std::string> chatroomMembers() const;

private:
    friend class TQChatroomPrivate;

    explicit TQChatroom(const std::string& id);

    std::unique_ptr<TQChatroomPrivate> mPrivate;
};

}  // namespace quorlin

#endif

#ifndef QUORLIN_TQCHATROOMMANAGERLISTENER_H
#define QUORLIN_TQCHATROOMMANAGERLISTENER_H

#include <memory>
#include <string>

#include "QuorlinExport.h"
#include "TQChatroom.h"

namespace quorlin {

// Chat-room events; every slot is optional and does nothing by default.
class QUORLIN_API TQChatroomManagerListener {
public:
    TQChatroomManagerListener() = default;
    TQChatroomManagerListener(const TQChatroomManagerListener&) = default;
    TQChatroomManagerListener& operator=(const TQChatroomManagerListener&) = default;
    // Virtual so that a listener deleted through this interface is destroyed
    // whole.
    virtual ~TQChatroomManagerListener();

    virtual void onLeaveChatroom(std::shared_ptr<TQChatroom> /*chatroom*/,
                                 TQChatroom::TQChatroomLeaveReason /*reason*/) {}
    virtual void onMemberJoinedChatroom(std::shared_ptr<TQChatroom> /*chatroom*/,
                                        const std::string& /*member*/) {}
    virtual void onMemberLeftChatroom(std::shared_ptr<TQChatroom> /*chatroom*/,
                                      const std::string& /*member*/) {}
};

}  // namespace quorlin

#endif

/*
 * Receives the chat manager's events: new messages and command messages, send and attachment
 * status changes with their errors, read and delivered acknowledgements, and conversation list
 * updates. An application overrides only the slots it needs, registers the object with the chat
 * manager's addListener, which does not take ownership, and gets the calls on the library's
 * callback thread.
 */
#ifndef QUORLIN_TQCHATMANAGERLISTENER_H
#define QUORLIN_TQCHATMANAGERLISTENER_H

#include <memory>
#include <vector>

#include "QuorlinExport.h"
#include "TQError.h"

namespace quorlin {

// Forward declarations are enough, because the slots only pass these types through shared pointers
// and the default bodies never use them.
class TQMessage;
class TQConversation;

// Chat events; every slot is optional and does nothing by default.
class QUORLIN_API TQChatManagerListener {
public:
    TQChatManagerListener() = default;
    TQChatManagerListener(const TQChatManagerListener&) = default;
    TQChatManagerListener& operator=(const TQChatManagerListener&) = default;
    // Virtual, so that a listener deleted through this interface is destroyed whole.
    virtual ~TQChatManagerListener();

    virtual void onReceiveMessages(const std::vector<std::shared_ptr<TQMessage>>& /*messages*/) {}
    virtual void onReceiveCmdMessages(const std::vector<std::shared_ptr<TQMessage>>& /*messages*/) {}
    virtual void onReceiveError(std::shared_ptr<TQMessage> /*message*/,
                                std::shared_ptr<TQError> /*error*/) {}
    virtual void onMessageStatusChanged(std::shared_ptr<TQMessage> /*message*/,
                                        std::shared_ptr<TQError> /*error*/) {}
    virtual void onMessageAttachmentsStatusChanged(std::shared_ptr<TQMessage> /*message*/,
                                                   std::shared_ptr<TQError> /*error*/) {}
    virtual void onReceiveHasReadAcks(const std::vector<std::shared_ptr<TQMessage>>& /*messages*/) {}
    virtual void onReceiveHasDeliveredAcks(
        const std::vector<std::shared_ptr<TQMessage>>& /*messages*/) {}
    virtual void onUpdateConversationList(
        const std::vector<std::shared_ptr<TQConversation>>& /*conversations*/) {}
};

}  // namespace quorlin

#endif

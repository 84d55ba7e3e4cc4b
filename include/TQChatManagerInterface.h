#ifndef QUORLIN_TQCHATMANAGERINTERFACE_H
#define QUORLIN_TQCHATMANAGERINTERFACE_H

#include <memory>
#include <string>
#include <vector>

#include "QuorlinExport.h"
#include "TQConversation.h"
#include "TQEncryptProviderInterface.h"
#include "TQMessage.h"

namespace quorlin {

class TQChatManagerListener;

// What the client hands out as its chat manager: sending, attachments,
// conversations and the chat listeners. Outcomes of sends and transfers
// arrive through the message's callback and the listeners, on the library's
// callback thread.
class QUORLIN_API TQChatManagerInterface {
public:
    TQChatManagerInterface() = default;
    TQChatManagerInterface(const TQChatManagerInterface&) = default;
    TQChatManagerInterface& operator=(const TQChatManagerInterface&) = default;
    virtual ~TQChatManagerInterface();

    // Appends the message to its conversation and sends it, its attachments
    // uploaded first. The message id must be the decimal text of a number
    // from 1 to 9223372036854775807 (what the library makes); anything else
    // fails with MESSAGE_INVALID before anything is queued, and so does an
    // id that is being sent already.
    virtual void sendMessage(std::shared_ptr<TQMessage> message) = 0;
    // Tells the sender of a received one-to-one message that it was read.
    virtual void sendReadAckForMessage(std::shared_ptr<TQMessage> message) = 0;
    // Sends again a message already in its conversation; fails with
    // MESSAGE_INVALID while the same id is still being sent.
    virtual void resendMessage(std::shared_ptr<TQMessage> message) = 0;
    virtual void downloadMessageThumbnail(std::shared_ptr<TQMessage> message) = 0;
    virtual void downloadMessageAttachments(std::shared_ptr<TQMessage> message) = 0;
    virtual void removeConversation(const std::string& conversationId, bool removeMessages) = 0;
    virtual std::shared_ptr<TQConversation> getConversation(const std::string& conversationId,
                                                            TQConversation::TQConversationType type,
                                                            bool createIfNotExist) = 0;
    virtual std::vector<std::shared_ptr<TQConversation>> getConversations() = 0;
    virtual std::vector<std::shared_ptr<TQConversation>> loadAllConversationsFromDB() = 0;
    // Not owned; added once. Once removeListener or clearListeners returns,
    // no call to a removed listener runs on another thread.
    virtual void addListener(TQChatManagerListener* listener) = 0;
    virtual void removeListener(TQChatManagerListener* listener) = 0;
    virtual void clearListeners() = 0;
    // The provider becomes the manager's (deleted with it).
    virtual void setEncryptProvider(TQEncryptProviderInterface* provider) = 0;
    virtual TQEncryptProviderInterface* getEncryptProvider(bool createIfNotExist) = 0;
    // Stores the messages in one transaction.
    virtual bool insertMessages(const std::vector<std::shared_ptr<TQMessage>>& messages) = 0;
    // The stored message of the id; null when there is none.
    virtual std::shared_ptr<TQMessage> getMessage(const std::string& messageId) = 0;
    virtual void uploadLog() = 0;
};

}  // namespace quorlin

#endif

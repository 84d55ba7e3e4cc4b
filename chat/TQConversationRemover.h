#ifndef QUORLIN_CHAT_TQCONVERSATIONREMOVER_H
#define QUORLIN_CHAT_TQCONVERSATIONREMOVER_H

#include <string>

namespace quorlin {

// What the social managers ask of the chat manager: the conversation of a
// group, chat room or contact they no longer have removed. The chat manager
// implements it; the managers (in social/, built on top of chat/) are given
// it when they are made.
class TQConversationRemover {
public:
    virtual ~TQConversationRemover() = default;

    // The conversation's row and cache entry, with removeMessages its
    // messages too (TQChatManagerInterface::removeConversation).
    virtual void removeConversation(const std::string& conversationId, bool removeMessages) = 0;
};

}  // namespace quorlin

#endif

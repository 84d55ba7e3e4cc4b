#ifndef QUORLIN_TQMESSAGESEARCH_H
#define QUORLIN_TQMESSAGESEARCH_H

namespace quorlin {

// The way a search of a conversation's stored messages goes from where it
// starts. Its own header so that the store, below the conversations, reads
// it without them; TQConversation inherits the names, so they read
// TQConversation::UP and TQConversation::TQMessageSearchDirection as well.
struct TQMessageSearch {
    // UP: towards older messages; DOWN: towards newer ones.
    enum TQMessageSearchDirection {
        UP = 0,
        DOWN = 1
    };
};

}  // namespace quorlin

#endif

#ifndef QUORLIN_TQCHATROOMMANAGERINTERFACE_H
#define QUORLIN_TQCHATROOMMANAGERINTERFACE_H

#include "QuorlinExport.h"

namespace quorlin {

// What the client hands out as its chat-room manager.
class QUORLIN_API TQChatroomManagerInterface {
public:
    TQChatroomManagerInterface() = default;
    TQChatroomManagerInterface(const TQChatroomManagerInterface&) = default;
    TQChatroomManagerInterface& operator=(const TQChatroomManagerInterface&) = default;
    virtual ~TQChatroomManagerInterface();

    // Its operations arrive with the manager that implements them.
};

}  // namespace quorlin

#endif

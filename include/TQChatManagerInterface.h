#ifndef QUORLIN_TQCHATMANAGERINTERFACE_H
#define QUORLIN_TQCHATMANAGERINTERFACE_H

#include "QuorlinExport.h"

namespace quorlin {

// What the client hands out as its chat manager.
class QUORLIN_API TQChatManagerInterface {
public:
    TQChatManagerInterface() = default;
    TQChatManagerInterface(const TQChatManagerInterface&) = default;
    TQChatManagerInterface& operator=(const TQChatManagerInterface&) = default;
    virtual ~TQChatManagerInterface();

    // Its operations arrive with the manager that implements them.
};

}  // namespace quorlin

#endif

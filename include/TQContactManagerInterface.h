#ifndef QUORLIN_TQCONTACTMANAGERINTERFACE_H
#define QUORLIN_TQCONTACTMANAGERINTERFACE_H

#include "QuorlinExport.h"

namespace quorlin {

// What the client hands out as its contact manager.
class QUORLIN_API TQContactManagerInterface {
public:
    TQContactManagerInterface() = default;
    TQContactManagerInterface(const TQContactManagerInterface&) = default;
    TQContactManagerInterface& operator=(const TQContactManagerInterface&) = default;
    virtual ~TQContactManagerInterface();

    // Its operations arrive with the manager that implements them.
};

}  // namespace quorlin

#endif

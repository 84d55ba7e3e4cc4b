#ifndef QUORLIN_TQGROUPMANAGERINTERFACE_H
#define QUORLIN_TQGROUPMANAGERINTERFACE_H

#include "QuorlinExport.h"

namespace quorlin {

// What the client hands out as its group manager.
class QUORLIN_API TQGroupManagerInterface {
public:
    TQGroupManagerInterface() = default;
    TQGroupManagerInterface(const TQGroupManagerInterface&) = default;
    TQGroupManagerInterface& operator=(const TQGroupManagerInterface&) = default;
    virtual ~TQGroupManagerInterface();

    // Its operations arrive with the manager that implements them.
};

}  // namespace quorlin

#endif

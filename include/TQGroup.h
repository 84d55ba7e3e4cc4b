#ifndef QUORLIN_TQGROUP_H
#define QUORLIN_TQGROUP_H

#include "QuorlinExport.h"
#include "TQBaseObject.h"

namespace quorlin {

// A group the user belongs to or looked up. Only the leave reason is here so
// far; the rest of the class arrives with the group model.
class QUORLIN_API TQGroup : public TQBaseObject {
public:
    // Why the user is no longer in a group.
    enum TQGroupLeaveReason {
        BE_KICKED = 0,
        DESTROYED = 1
    };
};

}  // namespace quorlin

#endif

#ifndef QUORLIN_TQBASEOBJECT_H
#define QUORLIN_TQBASEOBJECT_H

#include "QuorlinExport.h"

namespace quorlin {

// Root of the value objects handed to applications; mixed result lists hold
// shared pointers to it.
class QUORLIN_API TQBaseObject {
public:
    TQBaseObject() = default;
    TQBaseObject(const TQBaseObject&) = default;
    TQBaseObject& operator=(const TQBaseObject&) = default;
    virtual ~TQBaseObject();
};

}  // namespace quorlin

#endif

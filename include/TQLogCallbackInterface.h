#ifndef QUORLIN_TQLOGCALLBACKINTERFACE_H
#define QUORLIN_TQLOGCALLBACKINTERFACE_H

#include <string>

#include "QuorlinExport.h"

namespace quorlin {

// Implemented by the application to receive every log line the library
// writes. Registered by pointer (never owned) through the client's
// addLogCallback. Lines arrive one at a time, in file order, on the logger's
// own callback worker; an implementation must not add or remove callbacks
// from inside onLogCallback.
class QUORLIN_API TQLogCallbackInterface {
public:
    virtual ~TQLogCallbackInterface();

    // One finished, stamped line, without a line break.
    virtual void onLogCallback(const std::string& line) = 0;
};

}  // namespace quorlin

#endif

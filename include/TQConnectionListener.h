#ifndef QUORLIN_TQCONNECTIONLISTENER_H
#define QUORLIN_TQCONNECTIONLISTENER_H

#include <memory>

#include "QuorlinExport.h"
#include "TQError.h"

namespace quorlin {

// Connection events; connect and disconnect must be handled, pongs may be.
class QUORLIN_API TQConnectionListener {
public:
    TQConnectionListener() = default;
    TQConnectionListener(const TQConnectionListener&) = default;
    TQConnectionListener& operator=(const TQConnectionListener&) = default;
    virtual ~TQConnectionListener();

    virtual void onConnect() = 0;
    virtual void onDisconnect(std::shared_ptr<TQError> error) = 0;
    virtual void onPong() {}
};

}  // namespace quorlin

#endif

#ifndef QUORLIN_TQNETWORKLISTENER_H
#define QUORLIN_TQNETWORKLISTENER_H

#include "QuorlinExport.h"

namespace quorlin {

// Told by the application when the device's network changes.
class QUORLIN_API TQNetworkListener {
public:
    // 0: no network; any value above 0: a network is available.
    typedef int TQNetworkType;

    TQNetworkListener() = default;
    TQNetworkListener(const TQNetworkListener&) = default;
    TQNetworkListener& operator=(const TQNetworkListener&) = default;
    virtual ~TQNetworkListener();

    virtual void onNetworkChanged(TQNetworkType type) = 0;
};

}  // namespace quorlin

#endif

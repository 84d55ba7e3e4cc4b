#include "platform/Thread.h"

#include <pthread.h>

namespace quorlin::platform {

void setCurrentThreadName(const std::string& name) {
    if (name.empty()) return;
    constexpr std::size_t kMaxNameBytes = 15;
    // A failure only leaves the inherited name; nothing depends on it.
    (void)pthread_setname_np(pthread_self(), name.substr(0, kMaxNameBytes).c_str());
}

}  // namespace quorlin::platform

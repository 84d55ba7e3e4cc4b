#ifndef QUORLIN_PLATFORM_THREAD_H
#define QUORLIN_PLATFORM_THREAD_H

#include <string>

namespace quorlin::platform {

// Names the calling thread as debuggers and ps show it. The kernel keeps at
// most 15 bytes, so longer names are cut; an empty name leaves the thread as is.
void setCurrentThreadName(const std::string& name);

}  // namespace quorlin::platform

#endif

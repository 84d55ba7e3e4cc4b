#ifndef QUORLIN_STORE_TQLOCKED_H
#define QUORLIN_STORE_TQLOCKED_H

#include <mutex>

namespace quorlin {

// One member read or replaced under its owner's lock, held for that access
// only; getters hand out the copy.
template <class Mutex, class T>
T lockedGet(Mutex& mutex, const T& member) {
    std::lock_guard<Mutex> lock(mutex);
    return member;
}

template <class Mutex, class T>
void lockedSet(Mutex& mutex, T& member, const T& value) {
    std::lock_guard<Mutex> lock(mutex);
    member = value;
}

}  // namespace quorlin

#endif

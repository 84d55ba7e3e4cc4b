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

// Several steps on one object under its owner's lock, held while the view
// lives: what a caller reads together is consistent, and what it writes
// together is seen whole.
template <class Mutex, class T>
class TQLockedView {
public:
    TQLockedView(Mutex& mutex, T& object) : mLock(mutex), mObject(object) {}
    TQLockedView(TQLockedView&&) = default;

    T& operator*() const { return mObject; }
    T* operator->() const { return &mObject; }

private:
    std::unique_lock<Mutex> mLock;
    T& mObject;
};

}  // namespace quorlin

#endif

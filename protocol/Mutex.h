#ifndef QUORLIN_PROTOCOL_MUTEX_H
#define QUORLIN_PROTOCOL_MUTEX_H

#include <mutex>

namespace quorlin::protocol {

// The protocol's lock (recursive). No callback runs under it: the client and
// the transport take what they need under it, let go, then call (see
// ChatClient.h).
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { mMutex.lock(); }
    void unlock() { mMutex.unlock(); }

private:
    std::recursive_mutex mMutex;
};

// Holds a Mutex for the guard's scope. A null mutex guards nothing.
class MutexGuard {
public:
    explicit MutexGuard(Mutex* mutex) : mMutex(mutex) {
        if (mMutex) mMutex->lock();
    }
    ~MutexGuard() {
        if (mMutex) mMutex->unlock();
    }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex* mMutex;
};

} // namespace quorlin::protocol

#endif

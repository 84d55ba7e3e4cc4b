#ifndef QUORLIN_PLATFORM_FILELOCK_H
#define QUORLIN_PLATFORM_FILELOCK_H

#include <string>

#include "platform/Files.h"

namespace quorlin::platform {

// An advisory lock on a file, held by one holder at a time: another
// FileLock on the same file, in this process or in another one, is refused
// until the holder unlocks, is destroyed or its process ends (also when it
// is killed). Only those who take the lock are kept out. The lock lives on
// a descriptor of its own that a program started from this process does not
// inherit. Not thread-safe: the owner serialises its calls.
class FileLock {
public:
    enum class Result {
        Locked,         // held until unlock() or destruction
        HeldElsewhere,  // another holder has it; nothing is held
        Failed,         // the file could not be opened or locked; nothing is held
    };

    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Releases what is held, then opens the regular file at the path
    // (created with `mode` when missing; a link there is not followed) and
    // takes its lock without waiting.
    Result lock(const std::string& path, FileMode mode);
    // Releases the lock; the file stays. Nothing when nothing is held.
    void unlock();
    bool isLocked() const { return mFd >= 0; }

private:
    int mFd = -1;
};

}  // namespace quorlin::platform

#endif

#ifndef QUORLIN_PLATFORM_FILELOCK_H
#define QUORLIN_PLATFORM_FILELOCK_H

#include <cstdint>
#include <string>

#include "platform/Files.h"

namespace quorlin::platform {

// An advisory lock on a file, held by one holder at a time: another
// FileLock on the same file, in this process or in another one, is refused
// until the holder unlocks, is destroyed or its process ends (also when it
// is killed). Only those who take the lock are kept out.
//
// The lock belongs to the process that took it: a child forked from it
// holds none of it (also while it lives on after the holder let go, and
// whether or not it starts another program), and its descriptor does not
// outlive a program started from this process. The child's copy of the
// object holds nothing either: letting go of it lets go of nothing, neither
// in the child nor in the parent. Within the process, the files held are
// known by device and inode. Since closing any descriptor of the file would
// let go of the process's lock, the process must not open and close the
// file by other means while it is held; FileLock itself never does (a
// refused try that had to open the file keeps its descriptor until the
// holder lets go).
//
// Objects may be used from different threads; one object is not
// thread-safe: its owner serialises its calls.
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

    // Releases what is held, then opens the regular file at the path for
    // writing (created with `mode` when missing; a link there is not
    // followed) and takes its lock without waiting.
    Result lock(const std::string& path, FileMode mode);
    // Releases the lock; the file stays. Nothing when nothing is held.
    void unlock();
    bool isLocked() const { return mFd >= 0; }

private:
    int mFd = -1;
    // The file held, as the process's list of held files knows it.
    std::uint64_t mDevice = 0;
    std::uint64_t mInode = 0;
};

}  // namespace quorlin::platform

#endif

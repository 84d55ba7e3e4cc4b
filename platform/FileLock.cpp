#include "platform/FileLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorlin::platform {

FileLock::~FileLock() { unlock(); }

FileLock::Result FileLock::lock(const std::string& path, FileMode mode) {
    unlock();
    if (path.empty()) return Result::Failed;
    // flock, not fcntl: its lock belongs to this open file, so a second
    // FileLock of the same process is refused too, and closing some other
    // descriptor of the file does not drop it. O_NONBLOCK so a FIFO planted
    // at the path cannot block the open.
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Result::Failed;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return Result::Failed;
    }
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const bool held = errno == EWOULDBLOCK;
        close(fd);
        return held ? Result::HeldElsewhere : Result::Failed;
    }
    mFd = fd;
    return Result::Locked;
}

void FileLock::unlock() {
    if (mFd < 0) return;
    // Closing the only descriptor of the open file releases its lock.
    close(mFd);
    mFd = -1;
}

}  // namespace quorlin::platform

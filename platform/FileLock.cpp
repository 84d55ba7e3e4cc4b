#include "platform/FileLock.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorlin::platform {

namespace {

using FileId = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

FileId idOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The files this process holds. Record locks keep other processes out but
// not this one, so the process keeps its own list. Each file also keeps the
// descriptors that refused tries opened: closing them would let go of the
// process's lock, so they are closed with the lock's own.
struct HeldFiles {
    std::mutex mutex;
    std::map<FileId, std::vector<int>> files;
};

// Never destroyed: a FileLock may let go during the process's exit.
HeldFiles& heldFiles() {
    static HeldFiles* const held = new HeldFiles;
    return *held;
}

}  // namespace

FileLock::~FileLock() { unlock(); }

FileLock::Result FileLock::lock(const std::string& path, FileMode mode) {
    unlock();
    if (path.empty()) return Result::Failed;
    HeldFiles& held = heldFiles();
    // Under the list's lock throughout: no other FileLock of this process
    // takes or lets go of a file in between.
    std::lock_guard<std::mutex> guard(held.mutex);
    // A file the process holds is known without opening it.
    struct stat seen;
    if (lstat(path.c_str(), &seen) == 0) {
        if (!S_ISREG(seen.st_mode)) return Result::Failed;
        if (held.files.count(idOf(seen)) != 0) return Result::HeldElsewhere;
    }
    // Record locks, not flock: a forked child shares an open file's flock
    // (and kept the store taken for as long as it lived), while a record
    // lock belongs to the process alone. A write lock needs the file open
    // for writing. O_NONBLOCK so a FIFO planted at the path cannot block
    // the open.
    int fd;
    do {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Result::Failed;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return Result::Failed;
    }
    const FileId id = idOf(st);
    const auto holder = held.files.find(id);
    if (holder != held.files.end()) {
        // The path came to name a held file after the look above.
        holder->second.push_back(fd);
        return Result::HeldElsewhere;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return Result::Failed;
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0;  // to the end, however the file grows
    int rc;
    do {
        rc = fcntl(fd, F_SETLK, &whole);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const bool elsewhere = errno == EACCES || errno == EAGAIN;
        close(fd);
        return elsewhere ? Result::HeldElsewhere : Result::Failed;
    }
    held.files.emplace(id, std::vector<int>());
    mFd = fd;
    mDevice = id.first;
    mInode = id.second;
    return Result::Locked;
}

void FileLock::unlock() {
    if (mFd < 0) return;
    HeldFiles& held = heldFiles();
    // The descriptors close under the list's lock: a FileLock of this
    // process that took the file in between would lose its lock to them.
    std::lock_guard<std::mutex> guard(held.mutex);
    const auto entry = held.files.find({mDevice, mInode});
    if (entry != held.files.end()) {
        for (const int parked : entry->second) close(parked);
        held.files.erase(entry);
    }
    // Closing a descriptor of the file releases the process's lock.
    close(mFd);
    mFd = -1;
}

}  // namespace quorlin::platform

#include "platform/FileLock.h"

#include <atomic>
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
struct HeldFile {
    int holder;  // the descriptor of the FileLock that took the file
    std::vector<int> parked;
};

struct HeldFiles {
    HeldFiles(pid_t ownerPid, HeldFiles* parents) : owner(ownerPid), inherited(parents) {}
    // The process whose list this is. A forked child has a copy of its
    // parent's list but none of its holds (record locks do not pass a fork).
    const pid_t owner;
    // The parent's list as the fork copied it, kept so its memory stays
    // reachable but never used: a thread the child does not have may have
    // held its mutex at the fork.
    HeldFiles* const inherited;
    std::mutex mutex;
    std::map<FileId, HeldFile> files;
};

// The list of the calling process. Never destroyed: a FileLock may let go
// during the process's exit. The pointer is constant-initialised and
// swapped without a lock, so a child never waits on anything its parent's
// other threads held at the fork.
HeldFiles& heldFiles() {
    static std::atomic<HeldFiles*> current{nullptr};
    const pid_t self = getpid();
    HeldFiles* held = current.load(std::memory_order_acquire);
    while (held == nullptr || held->owner != self) {
        // None yet, or the parent's: this process starts with a list of its own.
        auto* const own = new HeldFiles(self, held);
        if (current.compare_exchange_strong(held, own, std::memory_order_acq_rel, std::memory_order_acquire))
            return *own;
        delete own;
    }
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
        holder->second.parked.push_back(fd);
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
    held.files.emplace(id, HeldFile{fd, {}});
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
    if (entry == held.files.end()) {
        // A forked child's copy of its parent's lock, with the file not held
        // here: closing lets go of nothing, neither here nor in the parent.
        close(mFd);
    } else if (entry->second.holder != mFd) {
        // Such a copy while this process holds the file: closing would let
        // go of that hold, so the descriptor waits for its holder.
        entry->second.parked.push_back(mFd);
    } else {
        for (const int parked : entry->second.parked) close(parked);
        held.files.erase(entry);
        // Closing a descriptor of the file releases the process's lock.
        close(mFd);
    }
    mFd = -1;
}

}  // namespace quorlin::platform

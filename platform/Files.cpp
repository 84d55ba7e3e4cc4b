#include "platform/Files.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorlin::platform {

namespace {

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Removes `name` below the directory `parentFd` and everything under it.
// The entry is examined with AT_SYMLINK_NOFOLLOW and a directory is opened
// with O_NOFOLLOW, so a link swapped in between is never followed either.
bool removeTreeAt(int parentFd, const char* name) {
    struct stat st;
    if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return unlinkat(parentFd, name, 0) == 0;

    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (ok) {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        if (isDotOrDotDot(entry->d_name)) continue;
        ok = removeTreeAt(dirfd(dir), entry->d_name);
    }
    closedir(dir);
    return ok && unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
}

// A trailing slash makes the kernel resolve a final link ("link/" is its
// target), so entries to be removed are named without one.
std::string withoutTrailingSlashes(const std::string& path) {
    const std::size_t last = path.find_last_not_of('/');
    return last == std::string::npos ? path.substr(0, 1) : path.substr(0, last + 1);
}

}  // namespace

bool pathExists(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::int64_t fileSize(const std::string& path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return -1;
    return S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
}

bool renamePath(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool renameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    // The file system cannot rename exclusively: a hard link fails on an
    // existing target just the same.
    if (link(from.c_str(), to.c_str()) == 0) {
        if (unlink(from.c_str()) == 0) return true;
        unlink(to.c_str());
        return false;
    }
    if (errno != EPERM && errno != ENOTSUP) return false;
    // No hard links here either (or `from` is a directory): check, then
    // rename. Only a racing writer could slip in between.
    struct stat st;
    if (lstat(to.c_str(), &st) == 0 || errno != ENOENT) return false;
    return renamePath(from, to);
}

bool removeTree(const std::string& path) {
    return !path.empty() && removeTreeAt(AT_FDCWD, withoutTrailingSlashes(path).c_str());
}

bool createDirectory(const std::string& path, FileMode mode) {
    return !path.empty() && mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool setPermissions(const std::string& path, FileMode mode, bool createFile) {
    if (path.empty()) return false;
    const auto osMode = static_cast<mode_t>(mode);
    // Opened without following a final link; O_NONBLOCK so a FIFO planted
    // there cannot block the open.
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (createFile) flags |= O_CREAT;
    int fd;
    do {
        fd = open(path.c_str(), flags, osMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
                    fchmod(fd, osMode) == 0;
    close(fd);
    return ok;
}

bool listDirectory(const std::string& path, std::vector<DirectoryEntry>& out) {
    out.clear();
    if (path.empty()) return false;
    DIR* dir = opendir(path.c_str());
    if (!dir) return false;
    while (struct dirent* entry = readdir(dir)) {
        if (isDotOrDotDot(entry->d_name)) continue;
        struct stat st;
        bool known = fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        out.push_back({entry->d_name, known && S_ISREG(st.st_mode), known && S_ISDIR(st.st_mode)});
    }
    closedir(dir);
    return true;
}

bool isSafePathComponent(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace quorlin::platform

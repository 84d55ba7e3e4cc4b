#ifndef QUORLIN_PLATFORM_FILES_H
#define QUORLIN_PLATFORM_FILES_H

#include <cstdint>
#include <string>
#include <vector>

// Files and directories on POSIX. Paths are UTF-8 text handed to the OS as
// they are. Nothing here throws or logs; results say what happened.
namespace quorlin::platform {

// Permission bits of a new file or directory (what mode_t holds), so that
// the layers above need no system header.
using FileMode = unsigned int;

// Mode for directories that hold private data (the database, tokens).
constexpr FileMode kOwnerOnlyDirectoryMode = 0700;
// Mode for everything else; the process umask still applies.
constexpr FileMode kDefaultDirectoryMode = 0777;
// Mode for files that hold private data (the database).
constexpr FileMode kOwnerOnlyFileMode = 0600;

// True when something is at the path, following links: a file, a directory
// or anything else. A dangling link does not exist.
bool pathExists(const std::string& path);

// True when the path is, or links to, a directory.
bool isDirectory(const std::string& path);

// Size in bytes of the regular file at the path (following links), as a
// 64-bit value so nothing wraps past 2 GiB. 0 for a directory or any other
// kind of entry; -1 when the path cannot be examined.
std::int64_t fileSize(const std::string& path);

// rename(2): replaces an existing target atomically.
bool renamePath(const std::string& from, const std::string& to);

// Renames, but fails when the target already exists (never overwrites);
// used where two renames in a row must not clobber each other.
bool renameNoReplace(const std::string& from, const std::string& to);

// Removes the entry at the path and, for a directory, everything below it.
// Entries are examined without following links: a link (at the top or
// inside) is removed itself, never what it points to, and descent never
// leaves the tree. Stops at the first failure and returns false; what was
// removed before stays removed. False when nothing is at the path.
bool removeTree(const std::string& path);

// Creates the one directory at the path (its parent must exist).
bool createDirectory(const std::string& path, FileMode mode = kDefaultDirectoryMode);

// Gives the regular file or directory at the path exactly `mode` (no umask),
// also when it was found with a wider one. With `createFile`, a missing file
// is first created empty with that mode. A link at the path is never
// followed (false, and its target keeps its mode); so is anything that is
// neither a regular file nor a directory.
bool setPermissions(const std::string& path, FileMode mode, bool createFile = false);

struct DirectoryEntry {
    std::string name;    // no directory part
    bool isRegularFile;  // a plain file, not a link, directory or device
    bool isDirectory;    // a real directory, not a link to one
};

// Lists the entries of a directory without "." and "..", in the order the
// OS gives them. False (and out left empty) when it cannot be opened.
bool listDirectory(const std::string& path, std::vector<DirectoryEntry>& out);

// The one check every name from outside passes before it becomes part of a
// path: false for "", ".", "..", and any text holding "/", "\\" or a NUL.
bool isSafePathComponent(const std::string& name);

}  // namespace quorlin::platform

#endif

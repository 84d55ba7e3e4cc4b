#ifndef QUORLIN_PLATFORM_CONTAINEDFILES_H
#define QUORLIN_PLATFORM_CONTAINEDFILES_H

#include <string>

namespace quorlin::platform {

// Deletion of single files named from outside (attachment paths stored in
// messages) inside a folder of the library's own. Whole folders go through
// removeTree, which follows no link. Every write, rename or delete of a
// path named from outside checks it with isLexicallyInside first.

// True when the path, made absolute and normalised lexically (".", ".." and
// repeated separators folded, no link looked at), lies strictly inside the
// folder treated the same way: below it at a separator boundary, never the
// folder itself or a sibling that only shares its prefix.
bool isLexicallyInside(const std::string& folder, const std::string& path);

// Deletes the entry at the normalised path when it lies lexically inside
// the folder, its parent directory resolves (links followed) to the folder
// or a directory inside it, and it is a regular file or a link (the link
// itself goes, never its target). A directory or any other entry stays.
// True when something was deleted.
bool removeContainedFile(const std::string& folder, const std::string& path);

}  // namespace quorlin::platform

#endif

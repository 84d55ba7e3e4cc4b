#ifndef QUORLIN_CLIENT_TEXTFILES_H
#define QUORLIN_CLIENT_TEXTFILES_H

#include <string>

namespace quorlin {

// The whole content of a file, bytes as they are. False when the file cannot
// be opened.
bool readTextFile(const std::string& path, std::string& text);
// Writes a temporary file beside the target and renames it over the target,
// so readers see the old content or the new one, never a truncated file.
// Callers serialise writes of one target.
bool replaceTextFile(const std::string& path, const std::string& text);

}  // namespace quorlin

#endif

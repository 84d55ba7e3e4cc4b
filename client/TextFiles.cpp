/*
 * Reads a file whole, and replaces one by writing "<path>.tmp" and renaming it over the target. A
 * failed write or rename removes the temporary file and returns false, leaving the target as it
 * was.
 */
#include "client/TextFiles.h"

#include <fstream>
#include <iterator>

#include "foundation/TQUtils.h"
#include "platform/Files.h"

namespace quorlin {

bool readTextFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool replaceTextFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // close() flushes the stream, so checking it afterwards catches a failed write as well as a
    // failed open.
    if (!out || !platform::renamePath(temporary, path)) {
        removePath(temporary);
        return false;
    }
    return true;
}

}  // namespace quorlin

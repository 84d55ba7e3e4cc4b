#include "platform/ContainedFiles.h"

#include <filesystem>
#include <iterator>
#include <system_error>

namespace quorlin::platform {

namespace fs = std::filesystem;

namespace {

// Absolute and folded; empty when the working folder cannot be read.
fs::path normalised(const std::string& text) {
    std::error_code error;
    const fs::path absolute = fs::absolute(fs::path(text), error);
    if (error) return fs::path();
    return absolute.lexically_normal();
}

// `inner` equals `outer` or lies below it, compared component by component
// (so "bob2" is not inside "bob").
bool withinOrEqual(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        // A trailing separator leaves an empty last component: it adds
        // nothing.
        if (o->empty() && std::next(o) == outer.end()) break;
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

bool strictlyInside(const fs::path& folder, const fs::path& path) {
    if (!withinOrEqual(folder, path)) return false;
    // Something must follow the folder's own components.
    const fs::path rest = path.lexically_relative(folder);
    return !rest.empty() && rest != "." && *rest.begin() != "..";
}

}  // namespace

bool isLexicallyInside(const std::string& folder, const std::string& path) {
    if (folder.empty() || path.empty()) return false;
    const fs::path base = normalised(folder);
    const fs::path target = normalised(path);
    return !base.empty() && !target.empty() && strictlyInside(base, target);
}

bool removeContainedFile(const std::string& folder, const std::string& path) {
    if (!isLexicallyInside(folder, path)) return false;
    const fs::path target = normalised(path);
    // "x/" would make the OS follow a link named x.
    const fs::path name = target.filename();
    if (name.empty() || name == "." || name == "..") return false;

    std::error_code error;
    const fs::path realFolder = fs::canonical(normalised(folder), error);
    if (error) return false;
    const fs::path realParent = fs::canonical(target.parent_path(), error);
    if (error || !withinOrEqual(realFolder, realParent)) return false;

    const fs::file_status status = fs::symlink_status(target, error);
    if (error || !(fs::is_regular_file(status) || fs::is_symlink(status))) return false;
    // The normalised text is the one checked: the OS would resolve a ".."
    // behind a link differently.
    return fs::remove(target, error) && !error;
}

}  // namespace quorlin::platform

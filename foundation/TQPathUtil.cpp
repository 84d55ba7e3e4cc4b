/*
 * Works out the library's directories from a work, log and download path fixed at construction,
 * and creates them as the getters are called; names from outside are checked before any directory
 * is made from them.
 */
#include "foundation/TQPathUtil.h"

#include "foundation/TQUtils.h"
#include "platform/Files.h"

namespace quorlin {

namespace {

// Makes the folder and any missing folder above it.
void makeFolders(const std::string& path) {
    // For "a/b/c" this makes "a/b" first (which makes "a"), then "c" on the way back; slash > 0
    // keeps "/a" from recursing into an empty path.
    if (path.empty() || isDirectory(path)) return;
    const std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) makeFolders(path.substr(0, slash));
    platform::createDirectory(path);
}

}  // namespace

TQPathUtil::TQPathUtil(const std::string& work, const std::string& log,
                       const std::string& download)
    : workPath(work.empty() ? std::string(".") : work), logPath(log), downloadPath(download) {
    // Only a defaulted path is created, one level deep, so the work directory must already exist.
    if (logPath.empty()) {
        logPath = workPath + "/quorlinLog";
        makeDirectory(logPath);
    }
    if (downloadPath.empty()) {
        downloadPath = workPath + "/appdata";
        makeDirectory(downloadPath);
    }
}

TQPathUtil::~TQPathUtil() = default;

std::string TQPathUtil::getLogPath() const { return logPath; }

std::string TQPathUtil::getDownloadPath() const { return downloadPath; }

std::string TQPathUtil::getDatabasePath() const {
    const std::string path = workPath + "/quorlinDB";
    // The databases hold tokens and messages: owner-only.
    makeDirectory(path, platform::kOwnerOnlyDirectoryMode);
    return path;
}

std::string TQPathUtil::getUserDatabasePath(const std::string& userName) const {
    // Checked before getDatabasePath, so a rejected name creates no directory.
    if (!platform::isSafePathComponent(userName)) return std::string();
    return getDatabasePath() + "/" + userName + ".db";
}

std::string TQPathUtil::getAttachmentPath(const std::string& userName,
                                          const std::string& conversationId) const {
    if (!platform::isSafePathComponent(userName) || !platform::isSafePathComponent(conversationId))
        return std::string();
    // A given download path may not exist yet, hence the recursive makeFolders; the two levels
    // below it are made one at a time.
    makeFolders(downloadPath);
    std::string path = downloadPath + "/" + userName;
    makeDirectory(path);
    path += "/" + conversationId;
    makeDirectory(path);
    return path;
}

}  // namespace quorlin

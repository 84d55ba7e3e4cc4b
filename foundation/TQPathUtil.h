#ifndef QUORLIN_FOUNDATION_TQPATHUTIL_H
#define QUORLIN_FOUNDATION_TQPATHUTIL_H

#include <string>

namespace quorlin {

// Where the library keeps its files:
//   log directory        logPath,      default workPath + "/quorlinLog"
//   downloads            downloadPath, default workPath + "/appdata"
//   databases            workPath + "/quorlinDB" (whatever the download path)
//   per-user database    workPath + "/quorlinDB/" + user + ".db"
//   attachments          downloadPath + "/" + user + "/" + conversation
// Fields are fixed after construction, so every call is safe from any
// thread; directories are checked and created again on every call.
class TQPathUtil {
public:
    // An empty work path means "."; an empty log or download path gets its
    // default, which is created (one level: the work directory must exist).
    // A given log or download path is kept unchanged and not created here;
    // a given download folder is created by getAttachmentPath.
    TQPathUtil(const std::string& workPath, const std::string& logPath,
               const std::string& downloadPath);
    virtual ~TQPathUtil();

    std::string getLogPath() const;
    std::string getDownloadPath() const;

    // workPath + "/quorlinDB", created owner-only if missing.
    std::string getDatabasePath() const;

    // The user's database file (the directory is created, the file is not).
    // User names come from outside: a name that is not a single safe path
    // component ("", ".", "..", or holding "/", "\\" or NUL) gives "" and
    // nothing is created.
    std::string getUserDatabasePath(const std::string& userName) const;

    // The attachment directory of one conversation, created with the user's
    // directory above it, and the download folder (with any missing folder
    // above it) when it is not there. An unsafe user name or conversation id
    // (see getUserDatabasePath) gives "" and nothing is created.
    std::string getAttachmentPath(const std::string& userName,
                                  const std::string& conversationId) const;

private:
    std::string workPath;
    std::string logPath;
    std::string downloadPath;
};

}  // namespace quorlin

#endif

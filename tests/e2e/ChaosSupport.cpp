/*
 * Implements what the chaos exchange and its user processes share: fixed-width message tags and
 * their parsing, which message indices are commands or attachments, read-only sqlite3 queries into
 * a user's store, and the process plumbing. LineLink frames newline-ended lines over a stream
 * socket; senders are serialised by a mutex, while a single reader buffers partial input.
 * ChildProcess::start spawns a program with its link end on kLinkDescriptor and a merged
 * environment. Its kill and wait share a mutex and a reaped flag, so a process number is not
 * signalled once reaped.
 */
#include "ChaosSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

// The caller's environment, which ChildProcess::start merges into each child's.
extern char** environ;

namespace quorlin::chaos {

std::string tagOf(const std::string& owner, std::size_t index) {
    // Pads to at least six digits, so tagOf("carol", 42) is "carol-000042"; 24 bytes hold any
    // size_t's digits and the terminator.
    char digits[24];
    std::snprintf(digits, sizeof digits, "%06zu", index);
    return owner + "-" + digits;
}

bool parseTag(const std::string& text, std::string& owner, std::size_t& index) {
    const std::size_t dash = text.rfind('-');
    // The last dash splits, so an owner may itself hold dashes; a dash at 0 would leave no owner.
    if (dash == std::string::npos || dash == 0 || text.size() - dash - 1 < 6) return false;
    const std::string number = text.substr(dash + 1);
    // At most 12 digits reach stoul, keeping the number small.
    if (number.find_first_not_of("0123456789") != std::string::npos || number.size() > 12) return false;
    owner = text.substr(0, dash);
    index = std::stoul(number);
    // Rejects forms tagOf would not write: "carol-0000042" reads as 42, but tagOf gives
    // "carol-000042".
    return text == tagOf(owner, index);
}

std::vector<std::size_t> tagsIn(const std::string& text, const std::string& owner) {
    std::vector<std::size_t> found;
    const std::string prefix = owner + "-";
    // The search goes on one past each hit, so every occurrence is tried, however close together.
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        // Only where a name starts: "carol-" is not inside "xcarol-".
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '-')) continue;
        const std::size_t digits = at + prefix.size();
        // A hit too near the end cannot hold six digits, and any later hit is nearer still.
        if (digits + 6 > text.size()) break;
        const std::string number = text.substr(digits, 6);
        if (number.find_first_not_of("0123456789") == std::string::npos) found.push_back(std::stoul(number));
    }
    return found;
}

// With kCommandShare 4, indices 3, 7, 11 and so on are commands.
bool isCommandIndex(std::size_t index) { return index % kCommandShare == kCommandShare - 1; }

// With both shares at 4, indices 1, 5, 9 and so on carry files; index % 4 == 1 never meets a
// command index.
bool isAttachmentIndex(std::size_t index) { return index % kAttachmentShare == 1 && !isCommandIndex(index); }

std::string outboxFile(const std::string& work, const std::string& owner, std::size_t index) {
    // No tag in the path: the stored body names the file, and must hold the
    // tag once, as its display name.
    return work + "/outbox/" + owner + "/" + std::to_string(index);
}

std::string storeFile(const std::string& work, const std::string& user) {
    return work + "/quorlinDB/" + user + ".db";
}

std::vector<std::vector<std::string>> query(const std::string& file, const std::string& sql, std::string& error) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    // A failed open sets error, closes whatever handle sqlite3 returned, and yields no rows.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = "cannot open " + file;
        sqlite3_close(db);
        return rows;
    }
    // A store its client writes meanwhile is busy for a moment now and then.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        int rc = SQLITE_ROW;
        // Each column is read as text, with NULL as an empty string.
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(std::move(row));
        }
        // A failing step keeps the rows read so far but sets error, so callers test error, not
        // emptiness.
        if (rc != SQLITE_DONE) error = file + ": " + sqlite3_errmsg(db);
    } else {
        error = file + ": " + sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // Runs of spaces give no empty words: "a  b" gives "a" and "b"; only spaces split.
    while (at < line.size()) {
        const std::size_t end = line.find(' ', at);
        const std::size_t stop = end == std::string::npos ? line.size() : end;
        if (stop > at) out.push_back(line.substr(at, stop - at));
        at = stop + 1;
    }
    return out;
}

// ---- LineLink

LineLink::LineLink(int fd) : mFd(fd) {}

LineLink::~LineLink() { close(); }

void LineLink::close() {
    // The send mutex keeps a send from writing to a descriptor number that was just closed and
    // possibly reused.
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
}

bool LineLink::send(const std::string& line) {
    const std::string bytes = line + "\n";
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (mFd < 0) return false;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Loops over partial writes. MSG_NOSIGNAL turns a gone peer into an error return instead
        // of a SIGPIPE to this process.
        const ssize_t n = ::send(mFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

bool LineLink::receive(std::string& line) {
    for (;;) {
        // One recv may bring several lines; each is handed out in turn before reading again.
        const std::size_t end = mBuffer.find('\n');
        if (end != std::string::npos) {
            line = mBuffer.substr(0, end);
            mBuffer.erase(0, end + 1);
            return true;
        }
        // The reader alone closes the link, so mFd holds still here.
        if (mFd < 0) return false;
        char chunk[4096];
        const ssize_t n = ::recv(mFd, chunk, sizeof chunk, 0);
        if (n > 0) {
            mBuffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // End of stream or an error; bytes after the last newline are never returned.
        return false;
    }
}

// ---- ChildProcess

ChildProcess::ChildProcess(pid_t pid, int fd) : mPid(pid), mLink(std::make_unique<LineLink>(fd)) {}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& arguments,
                                                  const std::vector<std::string>& settings, std::string& error) {
    // The settings come first, then every inherited entry whose "NAME=" prefix no setting starts
    // with.
    std::vector<std::string> environment = settings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const std::string& setting : settings) replaced = replaced || setting.compare(0, name.size(), name) == 0;
        if (!replaced) environment.push_back(text);
    }
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    int ends[2];
    // Both ends are close-on-exec. The child keeps only the copy dup2 makes on kLinkDescriptor,
    // which the flag does not follow.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return nullptr;
    }
    // The child's end must not already be descriptor 3: dup2 onto itself
    // would leave it close-on-exec.
    const int childEnd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kLinkDescriptor + 1);
    ::close(ends[1]);
    if (childEnd < 0) {
        error = std::string("fcntl: ") + std::strerror(errno);
        ::close(ends[0]);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childEnd, kLinkDescriptor);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // Closing this copy leaves the child holding its end alone, so the caller's receive sees the
    // end of the stream once the child's end is closed.
    posix_spawn_file_actions_destroy(&actions);
    ::close(childEnd);
    if (rc != 0) {
        error = "posix_spawn " + arguments[0] + ": " + std::strerror(rc);
        ::close(ends[0]);
        return nullptr;
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, ends[0]));
}

ChildProcess::~ChildProcess() {
    // Kill before wait, so destruction waits only for a killed child.
    kill();
    wait();
}

void ChildProcess::kill() {
    // Never once reaped: the number may belong to another process by then.
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mReaped) ::kill(mPid, SIGKILL);
}

int ChildProcess::wait() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mReaped) return mStatus;
    }
    // Waited for without reaping, so a kill meanwhile still finds it.
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its number stays its own while kill may still signal
    // it.
    while (::waitid(P_PID, static_cast<id_t>(mPid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // A second waiter that passed waitid meanwhile finds it reaped and shares the status.
    if (mReaped) return mStatus;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(mPid, &status, 0)) < 0 && errno == EINTR) {
    }
    mReaped = true;
    // A failed waitpid stores -1, which describe reads as "lost".
    mStatus = done == mPid ? status : -1;
    return mStatus;
}

std::string ChildProcess::describe(int status) {
    // For example, a child that called exit(3) reads "exit 3", and one ended by SIGKILL reads
    // "signal 9".
    if (status == -1) return "lost";
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace quorlin::chaos

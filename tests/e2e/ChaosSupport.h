#ifndef QUORLIN_TEST_CHAOSSUPPORT_H
#define QUORLIN_TEST_CHAOSSUPPORT_H

// What the chaos exchange and its user processes share: the texts the
// messages carry, read-only looks into a user's store, and the line link
// between the exchange and each user process it starts.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorlin::chaos {

// ---- The texts: message `index` of `owner` says exactly tagOf(owner, index).
std::string tagOf(const std::string& owner, std::size_t index);
// The owner and index of a text that is one tag and nothing else.
bool parseTag(const std::string& text, std::string& owner, std::size_t& index);
// Every index of owner's tags found inside text (a stored body holds one).
std::vector<std::size_t> tagsIn(const std::string& text, const std::string& owner);

// ---- Commands: a share of the messages (every kCommandShare-th of each
// sender's) are command messages, never stored; the command of message
// `index` has the action kCommandAction and its tag as the parameter
// kCommandTagParam.
constexpr std::size_t kCommandShare = 4;
constexpr const char* kCommandAction = "chaos.ring";
constexpr const char* kCommandTagParam = "tag";
bool isCommandIndex(std::size_t index);

// ---- Attachments: another share of the messages (every
// kAttachmentShare-th, none of them a command) carry a small file, which
// the sender's client puts into the service's file store before it sends
// the message; the file's display name is the tag, and its local file is
// outboxFile(work, owner, index).
constexpr std::size_t kAttachmentShare = 4;
bool isAttachmentIndex(std::size_t index);
std::string outboxFile(const std::string& work, const std::string& owner, std::size_t index);

// ---- The application's own connection calls a user process makes in a
// run (FaultKind::AppCalls), each named on the link by its word.
// CallForceDisconnect is the plain client's alone: the full client offers
// no such call.
enum AppCall {
    CallReconnect = 0,
    CallDisconnect = 1,
    CallForceDisconnect = 2,
    CallNetworkGone = 3,
    CallNetworkBack = 4,
};
constexpr std::size_t kAppCallKinds = 5;
constexpr const char* kAppCallWords[kAppCallKinds] = {"reconnect", "disconnect", "forcedisconnect", "networkgone",
                                                      "networkback"};
// One call of a run, and the real time to wait before the next one.
struct AppCallStep {
    AppCall call = CallReconnect;
    int network = 0;  // CallNetworkBack: the type reported (above 0)
    int gapMs = 0;
};

// ---- A user's store, read with plain sqlite3 calls, read-only.
std::string storeFile(const std::string& work, const std::string& user);
// The rows of a query, each as its columns; error says why there are none.
std::vector<std::vector<std::string>> query(const std::string& file, const std::string& sql, std::string& error);

// The words of a line, split at spaces.
std::vector<std::string> words(const std::string& line);

// ---- One line at a time over a stream socket, each written whole.
class LineLink {
public:
    explicit LineLink(int fd);  // takes the descriptor over
    ~LineLink();
    LineLink(const LineLink&) = delete;
    LineLink& operator=(const LineLink&) = delete;

    // Appends the newline; false once the other end is gone. Thread-safe.
    bool send(const std::string& line);
    // The next line, without its newline; false at the end of the stream.
    // One reader only.
    bool receive(std::string& line);
    // Gives the descriptor back; sends fail from then on. For the reader,
    // once the stream ended. Thread-safe against send.
    void close();

private:
    int mFd;
    std::mutex mSendMutex;
    std::string mBuffer;
};

// The descriptor a user process finds its link on.
constexpr int kLinkDescriptor = 3;

// A program started with one end of a link on its descriptor 3; its
// standard streams are the caller's. Killed and reaped with the object.
class ChildProcess {
public:
    // Null when it could not be started; error says why. It inherits the
    // caller's environment, with the "NAME=value" settings given in place
    // of the caller's own.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments,
                                               const std::vector<std::string>& settings, std::string& error);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return mPid; }
    // Closed once the program ended (see LineLink::close).
    LineLink& link() { return *mLink; }
    // SIGKILL, at once; nothing once it was reaped. Thread-safe.
    void kill();
    // Waits for the end, reaps it and answers its wait status (the same
    // again later). Thread-safe.
    int wait();
    // How a wait status reads: "exit 0", "signal 9".
    static std::string describe(int status);

private:
    ChildProcess(pid_t pid, int fd);

    const pid_t mPid;
    std::unique_ptr<LineLink> mLink;
    std::mutex mMutex;
    bool mReaped = false;
    int mStatus = 0;
};

}  // namespace quorlin::chaos

#endif

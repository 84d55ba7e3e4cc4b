// TQHttpRequest reading whole replies of arbitrary bytes: the status line,
// the header lines (Content-Length, Transfer-Encoding, Location, 1xx
// interim answers, ...) and the body, as a raw TCP server on 127.0.0.1
// writes them (the local HTTP server only sends well-formed replies).
//
// Input: one option byte, then the reply. The low three bits of the option
// pick what the request does:
//   0  perform, GET                     4  download, redirects not followed
//   1  perform, POST of a JSON body,    5  upload of a small file
//      two attempts                     6  perform, GET, three attempts
//   2  perform, DELETE                  7  upload, as 5
//   3  download, following redirects
// Every connection the request makes (an attempt, a redirect) gets the same
// reply once its request's header block has arrived; then the server ends
// its side of the stream and reads on until the client closes.
// A request returns an HTTP status as libcurl read it (0-999) or one of its
// own codes; a perform that fails leaves its answer untouched, one that
// succeeds never answers more bytes than the server sent (nor more than the
// in-memory cap); a download writes no more than that into its file and,
// when it follows no redirect, makes one request; nothing but the request's
// own files appears in the folder. Redirects reach only this process's server (see
// FuzzLoopbackOnly.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FuzzClientSupport.h"
#include "FuzzLoopbackOnly.h"
#include "TQChatConfigs.h"
#include "client/http/TQHttpRequest.h"
#include "fixtures/TempDir.h"
#include "foundation/TQCoreLog.h"
#include "platform/Files.h"

using namespace quorlin;
using quorlin::test::folderNames;

namespace {

void require(bool condition, const char* what) { test::requireThat(condition, "fuzz_http_reply", what); }

// A server on 127.0.0.1 that answers every request with the reply bytes it
// was given, whatever they are, on one thread of its own. Lives for the
// whole process.
class RawReplyServer {
public:
    RawReplyServer() {
        mListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        require(mListenFd >= 0 && ::bind(mListenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                    ::listen(mListenFd, 64) == 0 &&
                    ::getsockname(mListenFd, reinterpret_cast<sockaddr*>(&address), &length) == 0,
                "cannot listen");
        mPort = ntohs(address.sin_port);
        require(::pipe2(mWake, O_CLOEXEC | O_NONBLOCK) == 0, "no pipe");
        mThread = std::thread([this] { run(); });
    }

    int port() const { return mPort; }

    // The reply for the connections of the next run.
    void serve(std::string reply) {
        std::lock_guard<std::mutex> lock(mMutex);
        mReply = std::make_shared<const std::string>(std::move(reply));
        mRequests = 0;
    }

    // Closes every connection of the run (those still waiting to be
    // accepted too) and answers how many requests it answered.
    std::size_t finish() {
        std::unique_lock<std::mutex> lock(mMutex);
        const std::uint64_t asked = ++mFinishAsked;
        wake();
        mFinished.wait(lock, [&] { return mFinishDone >= asked; });
        return mRequests;
    }

private:
    // The end of a request's header block: the reply may go.
    static constexpr const char* kHeadEnd = "\r\n\r\n";
    // Bytes of a header block kept while looking for its end.
    static constexpr std::size_t kHeadLimit = 1 << 20;

    struct Peer {
        int fd = -1;
        std::string head;
        std::shared_ptr<const std::string> reply;  // set once the header block is complete
        std::size_t sent = 0;
        bool shutDown = false;
        bool gone = false;
    };

    void wake() {
        const char byte = 0;
        (void)!::write(mWake[1], &byte, 1);
    }

    void acceptAll(std::vector<Peer>& peers) {
        for (;;) {
            const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            Peer peer;
            peer.fd = fd;
            peers.push_back(std::move(peer));
        }
    }

    void startReply(Peer& peer) {
        std::lock_guard<std::mutex> lock(mMutex);
        peer.reply = mReply ? mReply : std::make_shared<const std::string>();
        ++mRequests;
    }

    void readFrom(Peer& peer) {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(peer.fd, buffer, sizeof(buffer), 0);
            if (n == 0) {
                peer.gone = true;
                return;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) peer.gone = true;
                return;
            }
            if (peer.reply) continue;  // what follows the header block is read and dropped
            peer.head.append(buffer, static_cast<std::size_t>(n));
            if (peer.head.find(kHeadEnd) != std::string::npos || peer.head.size() > kHeadLimit) {
                peer.head.clear();
                startReply(peer);
            }
        }
    }

    void writeTo(Peer& peer) {
        if (!peer.reply || peer.gone) return;
        while (peer.sent < peer.reply->size()) {
            const ssize_t n = ::send(peer.fd, peer.reply->data() + peer.sent, peer.reply->size() - peer.sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                peer.sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            peer.gone = true;
            return;
        }
        if (!peer.shutDown) {
            ::shutdown(peer.fd, SHUT_WR);
            peer.shutDown = true;
        }
    }

    void run() {
        std::vector<Peer> peers;
        for (;;) {
            std::vector<pollfd> watched{{mListenFd, POLLIN, 0}, {mWake[0], POLLIN, 0}};
            for (const Peer& peer : peers) {
                short events = POLLIN;
                if (peer.reply && peer.sent < peer.reply->size()) events |= POLLOUT;
                watched.push_back({peer.fd, events, 0});
            }
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                require(errno == EINTR, "poll failed");
                continue;
            }
            for (std::size_t i = 0; i < peers.size(); ++i) {
                Peer& peer = peers[i];
                if (watched[i + 2].revents != 0) readFrom(peer);
                writeTo(peer);
            }
            closeGone(peers, false);
            if (watched[0].revents != 0) acceptAll(peers);
            if (watched[1].revents != 0) {
                char drained[64];
                while (::read(mWake[0], drained, sizeof(drained)) > 0) {
                }
                std::lock_guard<std::mutex> lock(mMutex);
                if (mFinishDone < mFinishAsked) {
                    acceptAll(peers);
                    closeGone(peers, true);
                    mFinishDone = mFinishAsked;
                    mFinished.notify_all();
                }
            }
        }
    }

    static void closeGone(std::vector<Peer>& peers, bool all) {
        auto ended = [all](const Peer& peer) { return all || peer.gone; };
        for (const Peer& peer : peers)
            if (ended(peer)) ::close(peer.fd);
        peers.erase(std::remove_if(peers.begin(), peers.end(), ended), peers.end());
    }

    int mListenFd = -1;
    int mPort = 0;
    int mWake[2] = {-1, -1};
    std::mutex mMutex;
    std::condition_variable mFinished;
    std::shared_ptr<const std::string> mReply;
    std::size_t mRequests = 0;
    std::uint64_t mFinishAsked = 0;
    std::uint64_t mFinishDone = 0;
    std::thread mThread;
};

enum class Kind { Perform, Download, Upload };

struct Mode {
    Kind kind;
    const char* method;  // perform: "" lets libcurl pick
    bool params;         // perform: a JSON body
    int attempts;        // perform
    bool follow;         // download
};

const Mode kModes[8] = {
    {Kind::Perform, "", false, 1, false},       {Kind::Perform, "POST", true, 2, false},
    {Kind::Perform, "DELETE", false, 1, false}, {Kind::Download, "", false, 1, true},
    {Kind::Download, "", false, 1, false},      {Kind::Upload, "", false, 1, false},
    {Kind::Perform, "", false, 3, false},       {Kind::Upload, "", false, 1, false},
};

// Long enough for a loaded machine; a reply always ends with the server's
// end of stream, so no run waits it out.
constexpr int kTimeoutSeconds = 30;
// A redirect may cost two connections (a reused one that died, then a fresh
// one); libcurl follows at most five.
constexpr std::size_t kMaxFollowedRequests = 12;

struct Fixture {
    Fixture() {
        TQCoreLog* log = TQCoreLog::getInstance();
        log->setLogPath(logs.path());
        log->setLogLevel(TQChatConfigs::LOG_WARN);
        test::loopback::allowPort(server.port());
        FILE* file = std::fopen(uploadPath.c_str(), "wb");
        require(file != nullptr && std::fputs("upload body", file) >= 0 && std::fclose(file) == 0, "no upload file");
    }

    const std::set<std::string> startFolder{folderNames(".")};
    test::TempDir logs;
    test::TempDir work;
    const std::string uploadPath = work.file("upload.bin");
    const std::string downloadPath = work.file("download.bin");
    RawReplyServer server;
};

Fixture& fixture() {
    static Fixture* shared = new Fixture();  // never torn down: its thread runs until exit
    return *shared;
}

// libcurl reads a status of one to three digits from an "HTTP/2" line.
bool isStatusOrOwnCode(int code) {
    return (code >= 0 && code <= 999) || (code >= TQHttpRequest::ABORTED && code <= TQHttpRequest::INVALID_URL);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Fixture& f = fixture();
    const Mode& mode = kModes[data[0] & 7];
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    f.server.serve(reply);
    const std::string url = "http://127.0.0.1:" + std::to_string(f.server.port()) + "/quorlin/reply?q=1";
    const TQVector<std::string> headers({"Authorization:Bearer fuzz-token"});

    int code = 0;
    std::size_t answered = 0;
    bool answeredWhole = true;
    bool downloaded = false;
    switch (mode.kind) {
    case Kind::Perform: {
        TQMap<std::string, TQAttributeValue> params;
        if (mode.params) params.insert({"model", TQAttributeValue(std::string("fuzz"))});
        TQHttpRequest request(url, headers, params, kTimeoutSeconds);
        request.setRetryTimes(mode.attempts);
        const std::string untouched = "untouched";
        std::string response = untouched;
        code = *mode.method ? request.perform(response, mode.method) : request.perform(response);
        if (code < 0) {
            require(response == untouched, "a failed perform changed its answer");
        } else {
            answered = response.size();
            require(answered <= TQHttpRequest::kMaxAnswerBytes, "answer over the cap");
        }
        break;
    }
    case Kind::Download: {
        TQHttpRequest request(url, headers, f.downloadPath, kTimeoutSeconds);
        request.setFollowRedirects(mode.follow);
        code = request.download([](double total, double now) {
            require(total == total && now == now, "progress is not a number");
        });
        require(platform::pathExists(f.downloadPath), "download made no file");
        const std::int64_t length = platform::fileSize(f.downloadPath);
        require(length >= 0, "download file unreadable");
        answered = static_cast<std::size_t>(length);
        downloaded = true;
        break;
    }
    case Kind::Upload: {
        TQHttpRequest request(url, headers, f.uploadPath, kTimeoutSeconds);
        std::string response;
        code = request.upload(response, TQHttpRequest::ProgressFunction());
        require(code >= 0 || code == TQHttpRequest::REQUEST_FAILED, "upload code");
        // The answer of a failed upload is what arrived before the failure.
        answered = response.size();
        answeredWhole = code >= 0;
        require(answered <= TQHttpRequest::kMaxAnswerBytes, "upload answer over the cap");
        break;
    }
    }
    const std::size_t requests = f.server.finish();
    require(isStatusOrOwnCode(code), "neither a status nor a code of the request");
    if (code >= 0 && answeredWhole) require(requests >= 1, "an answer without a request");
    require(answered <= requests * reply.size(), "more bytes answered than the server sent");
    if (mode.kind == Kind::Perform) require(requests <= static_cast<std::size_t>(mode.attempts), "extra attempts");
    if (mode.kind == Kind::Upload || (mode.kind == Kind::Download && !mode.follow))
        require(requests <= 1, "a request that follows nothing made another");
    if (mode.kind == Kind::Download && mode.follow) require(requests <= kMaxFollowedRequests, "too many redirects");
    if (downloaded) require(platform::removeTree(f.downloadPath), "download file not removable");
    require(folderNames(f.work.path()) == std::set<std::string>{"upload.bin"}, "unexpected file in the folder");
    require(folderNames(".") == f.startFolder, "the current folder changed");
    return 0;
}

#ifndef QUORLIN_CLIENT_TQLOGIN_H
#define QUORLIN_CLIENT_TQLOGIN_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorlin {

class TQLogin;
using TQLoginRef = std::shared_ptr<const TQLogin>;

// One login of one user. The session manager makes it when a login begins
// and ends it when a logout, a forced logout or the client's destruction
// begins (or when the login fails). Work that belongs to a login (queued
// tasks, waits, REST calls, token renewals, store reads that fill memory,
// writes of memory) carries it and does nothing observable once it ended:
// nothing is sent, stored or told to the next login.
//
// A step that must not overlap the end of its login (a store write, a
// cache fill) runs inside a Scope: a Scope opens only while the login is
// current, and the logout waits for the open ones (waitForScopes) before the
// user's state and store go. A Scope is short: no network wait, no
// listener call inside it. A Scope belongs to the thread that opened it,
// even when it is closed on another (a write queued with its Scope).
class TQLogin {
public:
    class Scope {
    public:
        // Open when the login is current; closed (false) otherwise or for null.
        explicit Scope(TQLoginRef login);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        explicit operator bool() const { return mOpen; }

    private:
        TQLoginRef mLogin;
        std::thread::id mThread;
        bool mOpen = false;
    };

    TQLogin(std::uint64_t id, std::string user);
    TQLogin(const TQLogin&) = delete;
    TQLogin& operator=(const TQLogin&) = delete;

    // The session number the login was made under; unique per process run
    // of one session manager.
    std::uint64_t id() const { return mId; }
    // The user, lower-cased and trimmed, as logged in.
    const std::string& user() const { return mUser; }
    bool isCurrent() const { return !mEnded.load(std::memory_order_acquire); }
    // Whether login is a current login (false for null).
    static bool isCurrent(const TQLoginRef& login) { return login && login->isCurrent(); }

    // Called by the session manager only: no Scope opens from here on.
    void end() const;
    // After end: returns once no Scope of this login opened by another
    // thread is open (those of the calling thread are left alone).
    void waitForScopes() const;

private:
    bool enter(std::thread::id thread) const;
    void leave(std::thread::id thread) const;

    const std::uint64_t mId;
    const std::string mUser;
    mutable std::atomic<bool> mEnded{false};
    mutable std::mutex mMutex;
    mutable std::condition_variable mLeft;
    // The threads of the open scopes, one entry per scope.
    mutable std::vector<std::thread::id> mScopes;
};

}  // namespace quorlin

#endif

/*
 * Implements the scope bookkeeping of a login. A Scope registers its opening thread under the
 * login's mutex unless the login has ended, and leaving removes one entry and wakes any waiter.
 * waitForScopes blocks until only the caller's own entries remain.
 */
#include "client/TQLogin.h"

#include <algorithm>
#include <utility>

namespace quorlin {

TQLogin::Scope::Scope(TQLoginRef login) : mLogin(std::move(login)), mThread(std::this_thread::get_id()) {
    // A null or already ended login leaves the Scope closed, so the destructor calls leave only
    // for an entry it added.
    mOpen = mLogin && mLogin->enter(mThread);
}

TQLogin::Scope::~Scope() {
    if (mOpen) mLogin->leave(mThread);
}

TQLogin::TQLogin(std::uint64_t id, std::string user) : mId(id), mUser(std::move(user)) {}

bool TQLogin::enter(std::thread::id thread) const {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEnded.load(std::memory_order_relaxed)) return false;
    mScopes.push_back(thread);
    return true;
}

void TQLogin::leave(std::thread::id thread) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = std::find(mScopes.begin(), mScopes.end(), thread);
    // Only one matching entry is erased, so a thread with two open scopes still keeps the other.
    if (it != mScopes.end()) mScopes.erase(it);
    mLeft.notify_all();
}

void TQLogin::end() const {
    // Under the lock: a scope either opened before (and is waited for) or
    // sees the end.
    std::lock_guard<std::mutex> lock(mMutex);
    mEnded.store(true, std::memory_order_release);
}

void TQLogin::waitForScopes() const {
    std::unique_lock<std::mutex> lock(mMutex);
    const std::thread::id self = std::this_thread::get_id();
    // Entries of the calling thread are ignored, so a logout run on a thread that holds a Scope
    // does not wait on itself.
    mLeft.wait(lock, [&] { return std::all_of(mScopes.begin(), mScopes.end(), [&](auto id) { return id == self; }); });
}

}  // namespace quorlin

/*
 * Builds the shared context from the configuration, session and database, taking the callback
 * queue from the session's connection. Every post goes through one observer handle, read under a
 * mutex. Login-bound posts check isTold again when they run. close, also run by the destructor,
 * closes the call guard and then drops the handle.
 */
#include "client/TQManagerContext.h"

#include <utility>

#include "foundation/TQGuardedTasks.h"

namespace quorlin {

TQManagerContext::TQManagerContext(std::shared_ptr<TQConfigManager> config, std::shared_ptr<TQSessionManager> session,
                                   std::shared_ptr<TQDatabase> database)
    : mConfig(std::move(config)),
      mSession(std::move(session)),
      mDatabase(std::move(database)),
      mCallbackQueue(mSession->connection().callbackQueue()),
      mTaskGuard(std::make_unique<TQCallbackObserverHandle>()) {}

TQManagerContext::~TQManagerContext() { close(); }

TQLoginRef TQManagerContext::loginForCall(TQError& error) const {
    TQLoginRef current = login();
    // The login is returned only when admits accepts it, so a caller gets either a usable login or
    // null with the error set.
    return admits(current, error) ? current : nullptr;
}

bool TQManagerContext::admits(const TQLoginRef& login, TQError& error) const {
    // A null login and a closing client are both refused with USER_NOT_LOGIN and an empty message.
    if (login && !closing()) return true;
    error.setErrorCode(TQError::USER_NOT_LOGIN, "");
    return false;
}

bool TQManagerContext::onCallbackThread() const { return mCallbackQueue && mCallbackQueue->isCurrentThread(); }

void TQManagerContext::post(std::function<void()> task) { post(mCallbackQueue, std::move(task)); }

void TQManagerContext::post(const TQLoginRef& login, std::function<void()> task) {
    post(mCallbackQueue, login, std::move(task));
}

void TQManagerContext::post(const std::shared_ptr<TQTaskQueue::TQTaskQueueThread>& queue,
                            std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mGuardMutex);
    // Once close has taken the handle, mTaskGuard is null and the task is dropped without running.
    if (mTaskGuard) postGuarded(queue, *mTaskGuard, std::move(task));
}

void TQManagerContext::post(const std::shared_ptr<TQTaskQueue::TQTaskQueueThread>& queue, const TQLoginRef& login,
                            std::function<void()> task) {
    // A null login posts nothing at all.
    if (!login) return;
    post(queue, [this, login, task = std::move(task)] {
        // The check runs when the task runs, not when it is posted, so a login that ended while
        // the task was queued is skipped.
        if (isTold(login)) task();
    });
}

void TQManagerContext::close() {
    // From here closing() is true, so admits refuses every new call.
    mCalls.close();
    std::unique_ptr<TQCallbackObserverHandle> guard;
    {
        std::lock_guard<std::mutex> lock(mGuardMutex);
        // Swapped under the lock, so any later post sees a null handle.
        guard.swap(mTaskGuard);
    }
    // Outside the lock: waits for a task running on another thread, which
    // may itself post.
    guard.reset();
}

}  // namespace quorlin

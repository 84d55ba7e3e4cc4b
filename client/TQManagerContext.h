#ifndef QUORLIN_CLIENT_TQMANAGERCONTEXT_H
#define QUORLIN_CLIENT_TQMANAGERCONTEXT_H

#include <functional>
#include <memory>
#include <mutex>

#include "TQCallback.h"
#include "client/TQBusyRegistry.h"
#include "client/TQConfigManager.h"
#include "client/TQLogin.h"
#include "client/TQSessionConnection.h"
#include "client/TQSessionManager.h"
#include "foundation/TQCallGuard.h"
#include "foundation/TQTaskQueue.h"
#include "store/TQDatabase.h"
#include "store/TQGroupPrivate.h"

namespace quorlin {

namespace protocol {
class ChatClient;
}  // namespace protocol

// What every manager gets from the client, the same way: the configuration,
// the session and its connection, the database, the login an operation
// belongs to, posts to the callback thread bound to a login, one guard for
// the blocking calls under way, one closing flag, and one registry of the
// groups and chat rooms with an operation waiting for the service.
//
// Posted tasks hold the context's guard, not the managers: close() silences
// the queued ones and waits for one running on another thread.
class TQManagerContext {
public:
    TQManagerContext(std::shared_ptr<TQConfigManager> config, std::shared_ptr<TQSessionManager> session,
                     std::shared_ptr<TQDatabase> database);
    ~TQManagerContext();
    TQManagerContext(const TQManagerContext&) = delete;
    TQManagerContext& operator=(const TQManagerContext&) = delete;

    TQConfigManager& config() const { return *mConfig; }
    TQSessionManager& session() const { return *mSession; }
    // The session's connection (state, waits, pings, reconnects); lives as
    // long as the session.
    TQSessionConnection& connection() const { return mSession->connection(); }
    TQDatabase& database() const { return *mDatabase; }
    const std::shared_ptr<TQConfigManager>& configPtr() const { return mConfig; }
    const std::shared_ptr<TQSessionManager>& sessionPtr() const { return mSession; }
    const std::shared_ptr<TQDatabase>& databasePtr() const { return mDatabase; }
    protocol::ChatClient& chatClient() const { return mSession->connection().getChatClient(); }
    const std::shared_ptr<TQTaskQueue::TQTaskQueueThread>& callbackQueue() const { return mCallbackQueue; }
    bool onCallbackThread() const;

    // The login an operation starting now belongs to: the session's, once
    // logged in; null otherwise.
    TQLoginRef login() const { return mSession->loggedInLogin(); }
    // The one login gate of an API call: the login it belongs to, or null
    // with USER_NOT_LOGIN in error when none is current or the client is
    // closing.
    TQLoginRef loginForCall(TQError& error) const;
    // The same gate for a login the call took earlier.
    bool admits(const TQLoginRef& login, TQError& error) const;
    // Whether what was posted for login may still be told (the session's
    // rule: while it is current, and for a login the service ended, until
    // its final notice).
    bool isTold(const TQLoginRef& login) const { return mSession->isLoginTold(login); }

    // Runs task on the callback thread, once, unless the context closed
    // first. For outcomes that must reach their caller whatever became of
    // the login (a send's or a download's callback).
    void post(std::function<void()> task);
    // The same, bound to login: it runs only while login is still told, so
    // what was queued for one login never reaches the next.
    void post(const TQLoginRef& login, std::function<void()> task);
    // The same rules on another worker (a manager's own).
    void post(const std::shared_ptr<TQTaskQueue::TQTaskQueueThread>& queue, std::function<void()> task);
    void post(const std::shared_ptr<TQTaskQueue::TQTaskQueueThread>& queue, const TQLoginRef& login,
              std::function<void()> task);

    // Blocking calls count themselves here (TQCallGuard::Call) and check
    // closing() once counted; the teardown closes, wakes them and waits.
    TQCallGuard& calls() { return mCalls; }
    bool closing() const { return mCalls.closing(); }
    // Raises the closing flag, silences the posted tasks (waiting for one
    // running on another thread) and stops taking new ones.
    void close();

    // The groups and chat rooms with an operation waiting for the service:
    // a drop or a teardown ends those waits.
    TQBusyRegistry<TQGroupPrivate>& busy() { return mBusy; }

private:
    const std::shared_ptr<TQConfigManager> mConfig;
    const std::shared_ptr<TQSessionManager> mSession;
    const std::shared_ptr<TQDatabase> mDatabase;
    const std::shared_ptr<TQTaskQueue::TQTaskQueueThread> mCallbackQueue;
    TQCallGuard mCalls;
    TQBusyRegistry<TQGroupPrivate> mBusy;
    // Held by every posted task; gone once closed.
    mutable std::mutex mGuardMutex;
    std::unique_ptr<TQCallbackObserverHandle> mTaskGuard;
};

}  // namespace quorlin

#endif

#ifndef QUORLIN_CHAT_TQCHATNOTIFIER_H
#define QUORLIN_CHAT_TQCHATNOTIFIER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "TQCallback.h"
#include "TQChatManagerListener.h"
#include "TQError.h"
#include "TQMessage.h"
#include "client/TQLogin.h"
#include "client/TQManagerContext.h"
#include "foundation/TQListenerList.h"

namespace quorlin {

// What the chat manager tells, and how: its listeners, the tasks it posts to
// the callback thread, and the outcomes of sends and downloads, each
// delivered once.
//
// Every task posted here holds this object's guard, not the manager: once
// silence() returns, none of them runs (one running on another thread is
// waited for), whatever the context does.
//
// Listener calls: the set is walked as a copy with no lock held; each entry
// has a guard of its own, so once removeListener (or clearListeners)
// returns no call to that listener runs on another thread. A listener may
// add or remove listeners from its own call.
//
// What a listener or a callback throws is logged where it is called and
// goes no further: the round or the delivery goes on, and no library call
// that delivers on the callback thread (a logout there) sees it.
class TQChatNotifier {
public:
    explicit TQChatNotifier(std::shared_ptr<TQManagerContext> context);
    TQChatNotifier(const TQChatNotifier&) = delete;
    TQChatNotifier& operator=(const TQChatNotifier&) = delete;

    void addListener(TQChatManagerListener* listener);
    void removeListener(TQChatManagerListener* listener);
    void clearListeners();
    // Calls call(listener) for every listener; on the callback thread.
    void callListeners(const std::function<void(TQChatManagerListener&)>& call);

    // Posts task to the callback thread through the context: it runs once
    // (an outcome, whatever became of its login), only until silence() and
    // while the context is open.
    void postTask(std::function<void()> task);
    // The same, bound to login: it runs only while login is still told, so
    // what was posted for one login never reaches the next.
    void postTask(const TQLoginRef& login, std::function<void()> task);
    // Posts task to the session's connection worker, guarded the same way;
    // false when it could not be posted.
    bool postToConnectionWorker(std::function<void()> task);
    // Nothing posted here runs from now on; returns once a task running on
    // another thread has finished.
    void silence();

    // Posts announceStatus (bound to login when there is one).
    void tellStatusChanged(const std::shared_ptr<TQMessage>& message, const std::shared_ptr<TQError>& error,
                           bool isAttachment, const TQLoginRef& login = nullptr);

    // ---- Outcomes
    // Posts the report of an outcome (error null: success): the callback,
    // and the listeners when it does not take the report or there is none.
    void postOutcome(const std::shared_ptr<TQCallback>& callback, const std::shared_ptr<TQMessage>& message,
                     const std::shared_ptr<TQError>& error, bool isAttachment);
    // Several of them, told in their order by one task.
    struct Outcome {
        std::shared_ptr<TQCallback> callback;
        std::shared_ptr<TQMessage> message;
        std::shared_ptr<TQError> error;
        bool isAttachment = false;
    };
    void postOutcomes(const std::vector<Outcome>& outcomes);
    // Returns once every outcome posted before the call has been delivered:
    // on the callback thread by delivering them, elsewhere by waiting.
    void deliverPendingOutcomes();

    // ---- Reporting: each returns at once; the work runs on the callback thread.
    void reportSuccess(std::shared_ptr<TQCallback> callback, std::shared_ptr<TQMessage> message, bool isAttachment);
    void reportFailure(std::shared_ptr<TQCallback> callback, std::shared_ptr<TQMessage> message,
                       std::shared_ptr<TQError> error, bool isAttachment);
    void notifyMessageStatusChanged(std::shared_ptr<TQMessage> message, std::shared_ptr<TQError> error);
    // Posts the callback's progress report, bound to login.
    void reportProgress(const TQLoginRef& login, std::shared_ptr<TQCallback> callback, int percent);

private:
    struct PendingOutcome;

    // The status listeners' calls, on the callback thread.
    void announceStatus(const std::shared_ptr<TQMessage>& message, const std::shared_ptr<TQError>& error,
                        bool isAttachment);
    // Delivers one posted outcome unless it was delivered already.
    void deliverOutcome(const std::shared_ptr<PendingOutcome>& outcome);

    const std::shared_ptr<TQManagerContext> mContext;
    TQListenerList<TQChatManagerListener> mListeners;
    // Outcomes posted and not yet delivered, in posting order.
    std::mutex mOutcomesMutex;
    std::condition_variable mOutcomesDelivered;
    std::list<std::shared_ptr<PendingOutcome>> mOutcomes;
    std::uint64_t mOutcomesPosted = 0;
    // Held by every task posted here; gone once silenced.
    std::unique_ptr<TQCallbackObserverHandle> mTaskGuard;
};

}  // namespace quorlin

#endif

/*
 * Routes chat events to the application on the callback thread: listener calls, posted tasks and
 * the outcome of each send or download. Every task is wrapped by guardedTask on mTaskGuard, and
 * after silence() the post methods post nothing more. An outcome is numbered and queued in
 * mOutcomes under mOutcomesMutex, then delivered by one posted task per batch. deliverOutcome
 * hands each report out at most once, so deliverPendingOutcomes can run the queue itself or wait
 * for it without a report being given twice.
 */
#include "chat/TQChatNotifier.h"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "client/TQSessionManager.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQGuardedTasks.h"

namespace quorlin {

// An outcome's report on its way to the callback thread.
struct TQChatNotifier::PendingOutcome {
    // Taken from mOutcomesPosted when queued, starting at 1 and rising in posting order;
    // deliverPendingOutcomes compares it with the count at its start.
    std::uint64_t number = 0;
    std::function<void()> deliver;  // emptied once taken (under mOutcomesMutex)
};

// The guard is made here and dropped only by silence().
TQChatNotifier::TQChatNotifier(std::shared_ptr<TQManagerContext> context)
    : mContext(std::move(context)), mTaskGuard(std::make_unique<TQCallbackObserverHandle>()) {}

// ---- Listeners and posted tasks

void TQChatNotifier::addListener(TQChatManagerListener* listener) { mListeners.add(listener); }

void TQChatNotifier::removeListener(TQChatManagerListener* listener) { mListeners.remove(listener); }

void TQChatNotifier::clearListeners() { mListeners.clear(); }

void TQChatNotifier::callListeners(const std::function<void(TQChatManagerListener&)>& call) {
    mListeners.forEach("TQChatManager", call);
}

// Does nothing once silence() has run.
void TQChatNotifier::postTask(std::function<void()> task) {
    if (mTaskGuard) mContext->post(guardedTask(*mTaskGuard, std::move(task)));
}

void TQChatNotifier::postTask(const TQLoginRef& login, std::function<void()> task) {
    if (mTaskGuard) mContext->post(login, guardedTask(*mTaskGuard, std::move(task)));
}

// false when silenced or when the connection worker does not take the task.
bool TQChatNotifier::postToConnectionWorker(std::function<void()> task) {
    return mTaskGuard && mContext->connection().postToConnectionWorker(guardedTask(*mTaskGuard, std::move(task)));
}

void TQChatNotifier::silence() { mTaskGuard.reset(); }

// ---- Reports and outcomes

void TQChatNotifier::reportSuccess(std::shared_ptr<TQCallback> callback, std::shared_ptr<TQMessage> message,
                                   bool isAttachment) {
    // A null error is what marks the outcome as a success.
    postOutcome(callback, message, nullptr, isAttachment);
}

void TQChatNotifier::reportFailure(std::shared_ptr<TQCallback> callback, std::shared_ptr<TQMessage> message,
                                   std::shared_ptr<TQError> error, bool isAttachment) {
    // A missing error becomes GENERAL_ERROR, so the delivery calls onFail and never onSuccess for
    // a failure.
    postOutcome(callback, message, error ? error : std::make_shared<TQError>(TQError::GENERAL_ERROR), isAttachment);
}

void TQChatNotifier::reportProgress(const TQLoginRef& login, std::shared_ptr<TQCallback> callback, int percent) {
    // Progress goes to the callback only; listeners never hear it.
    if (!callback) return;
    postTask(login, [callback = std::move(callback), percent] {
        try {
            callback->onProgress(percent);
        } catch (const std::exception& e) {
            TQCoreLog::getInstance()->error() << "TQChatManager: a progress callback threw: " << e.what();
        } catch (...) {
            TQCoreLog::getInstance()->error() << "TQChatManager: a progress callback threw";
        }
    });
}

void TQChatNotifier::notifyMessageStatusChanged(std::shared_ptr<TQMessage> message, std::shared_ptr<TQError> error) {
    tellStatusChanged(message, error, false);
}

void TQChatNotifier::tellStatusChanged(const std::shared_ptr<TQMessage>& message,
                                       const std::shared_ptr<TQError>& error, bool isAttachment,
                                       const TQLoginRef& login) {
    auto tell = [this, message, error, isAttachment] { announceStatus(message, error, isAttachment); };
    // A login reference binds the task to that login; without one it is posted plainly.
    if (login)
        postTask(login, std::move(tell));
    else
        postTask(std::move(tell));
}

void TQChatNotifier::announceStatus(const std::shared_ptr<TQMessage>& message, const std::shared_ptr<TQError>& error,
                                    bool isAttachment) {
    callListeners([&](TQChatManagerListener& listener) {
        if (isAttachment)
            listener.onMessageAttachmentsStatusChanged(message, error);
        else
            listener.onMessageStatusChanged(message, error);
    });
}

void TQChatNotifier::postOutcome(const std::shared_ptr<TQCallback>& callback, const std::shared_ptr<TQMessage>& message,
                                 const std::shared_ptr<TQError>& error, bool isAttachment) {
    postOutcomes({Outcome{callback, message, error, isAttachment}});
}

void TQChatNotifier::postOutcomes(const std::vector<Outcome>& outcomes) {
    if (outcomes.empty()) return;
    std::vector<std::shared_ptr<PendingOutcome>> pending;
    pending.reserve(outcomes.size());
    for (const Outcome& each : outcomes) {
        auto outcome = std::make_shared<PendingOutcome>();
        // A callback that takes the report keeps the listeners from hearing it.
        outcome->deliver = [this, callback = each.callback, message = each.message, error = each.error,
                            isAttachment = each.isAttachment] {
            // onFail and onSuccess return whether the callback took the report; with no callback
            // the report is never taken, and listeners hear a success as NO_ERROR.
            const bool taken = callback && (error ? callback->onFail(error) : callback->onSuccess());
            if (!taken)
                announceStatus(message, error ? error : std::make_shared<TQError>(TQError::NO_ERROR), isAttachment);
        };
        pending.push_back(std::move(outcome));
    }
    {
        // Numbering and queueing happen under one lock, so mOutcomes stays in number order with
        // its oldest outcome at the front.
        std::lock_guard<std::mutex> lock(mOutcomesMutex);
        for (const std::shared_ptr<PendingOutcome>& outcome : pending) {
            outcome->number = ++mOutcomesPosted;
            mOutcomes.push_back(outcome);
        }
    }
    // One task for all, delivered in their order; a callback that throws
    // keeps none after it from its report.
    postTask([this, pending = std::move(pending)] {
        for (const std::shared_ptr<PendingOutcome>& outcome : pending) deliverOutcome(outcome);
    });
}

void TQChatNotifier::deliverOutcome(const std::shared_ptr<PendingOutcome>& outcome) {
    std::function<void()> deliver;
    {
        std::lock_guard<std::mutex> lock(mOutcomesMutex);
        // Whichever of the posted task and deliverPendingOutcomes swaps first runs the report; the
        // other finds it empty.
        deliver.swap(outcome->deliver);
    }
    if (!deliver) return;  // delivered already
    // The application's callback may throw, also inside a library call (a
    // logout on the callback thread delivers here): the throw is logged and
    // goes no further, and the outcome counts as delivered.
    try {
        deliver();
    } catch (const std::exception& e) {
        TQCoreLog::getInstance()->error() << "TQChatManager: a callback threw: " << e.what();
    } catch (...) {
        TQCoreLog::getInstance()->error() << "TQChatManager: a callback threw";
    }
    // Removal and the wake-up come after the report has run, even when it threw, so a waiter
    // returns only once its outcomes are done.
    std::lock_guard<std::mutex> lock(mOutcomesMutex);
    mOutcomes.remove(outcome);
    mOutcomesDelivered.notify_all();
}

void TQChatNotifier::deliverPendingOutcomes() {
    std::unique_lock<std::mutex> lock(mOutcomesMutex);
    if (mContext->onCallbackThread()) {
        // The posted tasks wait behind this very call: it delivers them, in
        // their order, and they find nothing left to do.
        const std::vector<std::shared_ptr<PendingOutcome>> pending(mOutcomes.begin(), mOutcomes.end());
        // Released first because deliverOutcome locks the same mutex itself.
        lock.unlock();
        for (const std::shared_ptr<PendingOutcome>& outcome : pending) deliverOutcome(outcome);
        return;
    }
    // Only outcomes posted before this call are waited for. With 7 posted and outcomes 6 and 8
    // left, the wait goes on; once 6 is removed, 8 is at the front and above 7, and the wait ends.
    const std::uint64_t last = mOutcomesPosted;
    // A closed context runs nothing more: no use waiting then.
    while (!mOutcomes.empty() && mOutcomes.front()->number <= last && !mContext->closing())
        mOutcomesDelivered.wait_for(lock, std::chrono::milliseconds(100));
}

}  // namespace quorlin

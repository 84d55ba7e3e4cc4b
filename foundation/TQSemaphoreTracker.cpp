#include "foundation/TQSemaphoreTracker.h"

#include <chrono>

namespace quorlin {

using TQSemaphore = TQSemaphoreTracker::TQSemaphore;

TQSemaphore::~TQSemaphore() {
    cancel();
}

void TQSemaphore::expect() {
    std::lock_guard<std::mutex> lock(mMutex);
    mIdle = false;
    mArmStamps.push_back(mAnswers);
}

bool TQSemaphore::forget() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mArmStamps.empty()) return false;
    mArmStamps.pop_back();
    return true;
}

std::uint64_t TQSemaphore::beginWait(bool& armed) {
    std::lock_guard<std::mutex> lock(mMutex);
    mIdle = false;
    armed = !mArmStamps.empty();
    if (!armed) return mAnswers;
    const std::uint64_t since = mArmStamps.front();
    mArmStamps.pop_front();
    return since;
}

int TQSemaphore::waitSince(std::uint64_t since, int* result, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    // Counting answers instead of resetting a shared state means a second
    // waiter starting cannot swallow the wake-up meant for the first.
    const auto answered = [&] { return mAnswers != since; };
    if (timeoutMs < 1)
        mSignal.wait(lock, answered);
    else
        mSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs), answered);
    if (result != nullptr) *result = mResult;
    return answered() ? mState : TIMED_OUT;
}

void TQSemaphore::answer(int state, const int* result) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mIdle) return;
    if (result != nullptr) mResult = *result;
    mState = state;
    ++mAnswers;
    // Under the lock: a waiter cannot return, and its owner free the slot,
    // before this call is done with it.
    mSignal.notify_all();
}

int TQSemaphore::wait(int timeoutMs) {
    bool armed = false;
    return waitSince(beginWait(armed), nullptr, timeoutMs);
}

int TQSemaphore::wait(int& result, int timeoutMs) {
    bool armed = false;
    return waitSince(beginWait(armed), &result, timeoutMs);
}

void TQSemaphore::notify() {
    answer(NOTIFIED, nullptr);
}

void TQSemaphore::notify(int result) {
    answer(NOTIFIED, &result);
}

void TQSemaphore::cancel() {
    answer(CANCELLED, nullptr);
}

void TQSemaphore::cancel(int result) {
    answer(CANCELLED, &result);
}

TQSemaphoreTracker::TQSemaphoreTracker() : mTable(std::make_shared<Table>()) {}

TQSemaphoreTracker::~TQSemaphoreTracker() {
    cancelAll();
}

void TQSemaphoreTracker::expect(const std::string& key) {
    synchronize(mTable.get(), [&] {
        std::shared_ptr<TQSemaphore>& slot = mTable->getContainer()[key];
        if (!slot) slot = std::make_shared<TQSemaphore>();
        slot->expect();
        ++slot->mUsers;
    });
}

bool TQSemaphoreTracker::forget(const std::string& key) {
    bool forgotten = false;
    synchronize(mTable.get(), [&] {
        auto& table = mTable->getContainer();
        auto it = table.find(key);
        if (it == table.end() || !it->second->forget()) return;
        forgotten = true;
        if (--it->second->mUsers == 0) table.erase(it);
    });
    return forgotten;
}

int TQSemaphoreTracker::waitFor(const std::string& key, int* result, int timeoutMs) {
    // Held by this wait, so that the tracker may be destroyed while it sleeps.
    const std::shared_ptr<Table> table = mTable;
    std::shared_ptr<TQSemaphore> slot;
    std::uint64_t since = 0;
    synchronize(table.get(), [&] {
        std::shared_ptr<TQSemaphore>& entry = table->getContainer()[key];
        if (!entry) entry = std::make_shared<TQSemaphore>();
        slot = entry;
        // Counting from registration: an answer from here on is this wait's.
        bool armed = false;
        since = slot->beginWait(armed);
        if (!armed) ++slot->mUsers;  // an expect() already counted this wait
    });

    const int state = slot->waitSince(since, result, timeoutMs);

    synchronize(table.get(), [&] {
        if (--slot->mUsers > 0) return;
        auto& entries = table->getContainer();
        auto it = entries.find(key);
        if (it != entries.end() && it->second == slot) entries.erase(it);
    });
    return state;
}

int TQSemaphoreTracker::wait(const std::string& key, int timeoutMs) {
    return waitFor(key, nullptr, timeoutMs);
}

int TQSemaphoreTracker::wait(const std::string& key, int& result, int timeoutMs) {
    return waitFor(key, &result, timeoutMs);
}

bool TQSemaphoreTracker::contains(const std::string& key) {
    bool found = false;
    synchronize(mTable.get(), [&] {
        found = mTable->getContainer().count(key) != 0;
    });
    return found;
}

bool TQSemaphoreTracker::answer(const std::string& key, int state, const int* result) {
    bool found = false;
    synchronize(mTable.get(), [&] {
        auto& table = mTable->getContainer();
        auto it = table.find(key);
        if (it == table.end()) return;
        found = true;
        it->second->answer(state, result);
    });
    return found;
}

bool TQSemaphoreTracker::notify(const std::string& key) {
    return answer(key, TQSemaphore::NOTIFIED, nullptr);
}

bool TQSemaphoreTracker::notify(const std::string& key, int result) {
    return answer(key, TQSemaphore::NOTIFIED, &result);
}

bool TQSemaphoreTracker::cancel(const std::string& key, int result) {
    return answer(key, TQSemaphore::CANCELLED, &result);
}

void TQSemaphoreTracker::answerAll(const int* result) {
    synchronize(mTable.get(), [&] {
        for (auto& entry : mTable->getContainer()) entry.second->answer(TQSemaphore::CANCELLED, result);
    });
}

void TQSemaphoreTracker::cancelAll() {
    answerAll(nullptr);
}

void TQSemaphoreTracker::cancelAll(int result) {
    answerAll(&result);
}

}  // namespace quorlin

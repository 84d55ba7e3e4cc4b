#include "foundation/TQSemaphoreTracker.h"

#include <algorithm>
#include <chrono>
#include <utility>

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

// One request's arm. answered, state and result change under the arm's
// mutex with the table's lock held (answers take both), so either lock reads
// them; kept and taken change under the table's lock.
struct TQSemaphoreTracker::Arm {
    std::mutex mutex;
    std::condition_variable signal;
    bool answered = false;
    int state = TQSemaphore::NOTIFIED;
    int result = 0;
    bool kept = false;   // handed to the keyed interface
    bool taken = false;  // a keyed wait has it
};

// Ticket

TQSemaphoreTracker::Ticket::Ticket(std::shared_ptr<Table> table, std::string key, std::shared_ptr<Arm> arm)
    : mTable(std::move(table)), mKey(std::move(key)), mArm(std::move(arm)) {}

TQSemaphoreTracker::Ticket::~Ticket() {
    forget();
}

TQSemaphoreTracker::Ticket& TQSemaphoreTracker::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        forget();
        mTable = std::move(other.mTable);
        mKey = std::move(other.mKey);
        mArm = std::move(other.mArm);
    }
    return *this;
}

int TQSemaphoreTracker::Ticket::wait(int timeoutMs) {
    int ignored = 0;
    return wait(ignored, timeoutMs);
}

int TQSemaphoreTracker::Ticket::wait(int& result, int timeoutMs) {
    if (!mArm) return TQSemaphore::CANCELLED;
    // Spent from here on, whatever the wait does.
    const std::shared_ptr<Arm> arm = std::move(mArm);
    return waitArm(mTable, mKey, arm, result, timeoutMs);
}

bool TQSemaphoreTracker::Ticket::forget() {
    if (!mArm) return false;
    const std::shared_ptr<Arm> arm = std::move(mArm);
    synchronize(mTable.get(), [&] { withdraw(*mTable, mKey, arm); });
    return true;
}

void TQSemaphoreTracker::Ticket::keep() {
    if (!mArm) return;
    synchronize(mTable.get(), [&] { mArm->kept = true; });
    mArm.reset();
}

// TQSemaphoreTracker

TQSemaphoreTracker::TQSemaphoreTracker() : mTable(std::make_shared<Table>()) {}

TQSemaphoreTracker::~TQSemaphoreTracker() {
    cancelAll();
}

TQSemaphoreTracker::Ticket TQSemaphoreTracker::expect(const std::string& key) {
    auto arm = std::make_shared<Arm>();
    synchronize(mTable.get(), [&] { mTable->getContainer()[key].push_back(arm); });
    return Ticket(mTable, key, std::move(arm));
}

bool TQSemaphoreTracker::withdraw(Table& table, const std::string& key, const std::shared_ptr<Arm>& arm) {
    auto& entries = table.getContainer();
    const auto it = entries.find(key);
    if (it == entries.end()) return false;
    auto& arms = it->second;
    const auto found = std::find(arms.begin(), arms.end(), arm);
    if (found == arms.end()) return false;
    arms.erase(found);
    if (arms.empty()) entries.erase(it);
    return true;
}

int TQSemaphoreTracker::waitArm(const std::shared_ptr<Table>& table, const std::string& key,
                                const std::shared_ptr<Arm>& arm, int& result, int timeoutMs) {
    {
        std::unique_lock<std::mutex> lock(arm->mutex);
        const auto answered = [&] { return arm->answered; };
        if (timeoutMs < 1)
            arm->signal.wait(lock, answered);
        else
            arm->signal.wait_for(lock, std::chrono::milliseconds(timeoutMs), answered);
    }
    // Withdrawn under the table's lock, after which no answer can reach the
    // arm: one given between the time-out and here is still this arm's and
    // is returned, rather than lost to the next arm.
    int state = TQSemaphore::TIMED_OUT;
    int code = 0;
    synchronize(table.get(), [&] {
        withdraw(*table, key, arm);
        if (arm->answered) {
            state = arm->state;
            code = arm->result;
        }
    });
    result = code;
    return state;
}

bool TQSemaphoreTracker::giveAnswer(Arm& arm, int state, const int* result) {
    std::lock_guard<std::mutex> lock(arm.mutex);
    if (arm.answered) return false;
    arm.answered = true;
    arm.state = state;
    if (result != nullptr) arm.result = *result;
    // Under the arm's mutex: its waiter cannot return, and drop the arm,
    // before this call is done with it.
    arm.signal.notify_all();
    return true;
}

bool TQSemaphoreTracker::forget(const std::string& key) {
    bool forgotten = false;
    synchronize(mTable.get(), [&] {
        auto& entries = mTable->getContainer();
        const auto it = entries.find(key);
        if (it == entries.end()) return;
        auto& arms = it->second;
        const auto newest = std::find_if(arms.rbegin(), arms.rend(), [](const std::shared_ptr<Arm>& arm) {
            return arm->kept && !arm->taken;
        });
        if (newest == arms.rend()) return;
        const std::shared_ptr<Arm> arm = *newest;
        forgotten = withdraw(*mTable, key, arm);
    });
    return forgotten;
}

int TQSemaphoreTracker::wait(const std::string& key, int timeoutMs) {
    int ignored = 0;
    return wait(key, ignored, timeoutMs);
}

int TQSemaphoreTracker::wait(const std::string& key, int& result, int timeoutMs) {
    // Held by this wait, so that the tracker may be destroyed while it sleeps.
    const std::shared_ptr<Table> table = mTable;
    std::shared_ptr<Arm> arm;
    synchronize(table.get(), [&] {
        auto& arms = table->getContainer()[key];
        const auto kept = std::find_if(arms.begin(), arms.end(), [](const std::shared_ptr<Arm>& candidate) {
            return candidate->kept && !candidate->taken;
        });
        if (kept != arms.end()) {
            arm = *kept;
        } else {
            arm = std::make_shared<Arm>();
            arms.push_back(arm);
        }
        arm->taken = true;
    });
    return waitArm(table, key, arm, result, timeoutMs);
}

bool TQSemaphoreTracker::contains(const std::string& key) {
    bool found = false;
    synchronize(mTable.get(), [&] { found = mTable->getContainer().count(key) != 0; });
    return found;
}

bool TQSemaphoreTracker::answer(const std::string& key, int state, const int* result) {
    bool given = false;
    synchronize(mTable.get(), [&] {
        auto& entries = mTable->getContainer();
        const auto it = entries.find(key);
        if (it == entries.end()) return;
        // The oldest arm still unanswered takes it: answers go in order.
        for (const auto& arm : it->second) {
            if (giveAnswer(*arm, state, result)) {
                given = true;
                return;
            }
        }
    });
    return given;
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
        for (auto& entry : mTable->getContainer())
            for (const auto& arm : entry.second) giveAnswer(*arm, TQSemaphore::CANCELLED, result);
    });
}

void TQSemaphoreTracker::cancelAll() {
    answerAll(nullptr);
}

void TQSemaphoreTracker::cancelAll(int result) {
    answerAll(&result);
}

}  // namespace quorlin

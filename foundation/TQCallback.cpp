#include "TQCallback.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorlin {

// Whether the handle lives, and which threads are inside a call made through
// it (a thread once per nested call).
class TQCallbackGuard {
public:
    // Starts a call; false once the handle is gone.
    bool enter() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mAlive) return false;
        mCallers.push_back(std::this_thread::get_id());
        return true;
    }

    void leave() {
        std::lock_guard<std::mutex> lock(mMutex);
        mCallers.erase(std::find(mCallers.begin(), mCallers.end(), std::this_thread::get_id()));
        mCallEnded.notify_all();
    }

    // No call starts from now on; the calls of other threads end first.
    // This thread's own calls go on: one of them may be what destroys the
    // handle.
    void close() {
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock<std::mutex> lock(mMutex);
        mAlive = false;
        mCallEnded.wait(lock, [&] {
            return std::all_of(mCallers.begin(), mCallers.end(), [&](std::thread::id id) { return id == self; });
        });
    }

    bool isAlive() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAlive;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCallEnded;
    bool mAlive = true;
    std::vector<std::thread::id> mCallers;
};

namespace {

// A network is assumed when the application cannot be asked.
constexpr TQNetworkListener::TQNetworkType kAssumedNetwork = 2;

// One call through a guard, ended however the call leaves.
class GuardedCall {
public:
    explicit GuardedCall(TQCallbackGuard& guard) : mGuard(guard), mEntered(guard.enter()) {}
    ~GuardedCall() {
        if (mEntered) mGuard.leave();
    }
    GuardedCall(const GuardedCall&) = delete;
    GuardedCall& operator=(const GuardedCall&) = delete;
    explicit operator bool() const { return mEntered; }

private:
    TQCallbackGuard& mGuard;
    const bool mEntered;
};

}  // namespace

TQCallbackObserverHandle::TQCallbackObserverHandle() : alive(std::make_shared<TQCallbackGuard>()) {}

TQCallbackObserverHandle::~TQCallbackObserverHandle() {
    alive->close();
}

TQCallback::TQCallback(const TQCallbackObserverHandle& handle, std::function<bool()> success,
                       std::function<bool(std::shared_ptr<TQError>)> fail,
                       std::function<void(int)> progress)
    : alive(handle.alive),
      success(std::move(success)),
      progress(std::move(progress)),
      fail(std::move(fail)) {}

TQCallback::~TQCallback() = default;

bool TQCallback::onSuccess() {
    if (!success) return false;
    const GuardedCall call(*alive);
    return call && success();
}

bool TQCallback::onFail(std::shared_ptr<TQError> error) {
    if (!fail) return false;
    const GuardedCall call(*alive);
    return call && fail(std::move(error));
}

void TQCallback::onProgress(int value) {
    if (!progress) return;
    const GuardedCall call(*alive);
    if (call) progress(value);
}

TQNetCallback::TQNetCallback(const TQCallbackObserverHandle& handle,
                             std::function<int()> netState)
    : alive(handle.alive), netState(std::move(netState)) {}

TQNetCallback::~TQNetCallback() = default;

TQNetworkListener::TQNetworkType TQNetCallback::getNetState() {
    if (!netState) return kAssumedNetwork;
    const GuardedCall call(*alive);
    return call ? netState() : kAssumedNetwork;
}

bool TQNetCallback::isEnabled() const {
    return alive->isAlive();
}

}  // namespace quorlin

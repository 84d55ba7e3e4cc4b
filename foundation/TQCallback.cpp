#include "TQCallback.h"

#include <utility>

namespace quorlin {

namespace {

// A network is assumed when the application cannot be asked.
constexpr TQNetworkListener::TQNetworkType kAssumedNetwork = 2;

}  // namespace

TQCallbackObserverHandle::TQCallbackObserverHandle()
    : alive(std::make_shared<std::atomic<bool>>(true)) {}

TQCallbackObserverHandle::~TQCallbackObserverHandle() {
    alive->store(false);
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
    if (!alive->load() || !success) return false;
    return success();
}

bool TQCallback::onFail(std::shared_ptr<TQError> error) {
    if (!alive->load() || !fail) return false;
    return fail(std::move(error));
}

void TQCallback::onProgress(int value) {
    if (!alive->load() || !progress) return;
    progress(value);
}

TQNetCallback::TQNetCallback(const TQCallbackObserverHandle& handle,
                             std::function<int()> netState)
    : alive(handle.alive), netState(std::move(netState)) {}

TQNetCallback::~TQNetCallback() = default;

TQNetworkListener::TQNetworkType TQNetCallback::getNetState() {
    if (!alive->load() || !netState) return kAssumedNetwork;
    return netState();
}

bool TQNetCallback::isEnabled() const {
    return alive->load();
}

}  // namespace quorlin

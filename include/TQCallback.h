#ifndef QUORLIN_TQCALLBACK_H
#define QUORLIN_TQCALLBACK_H

#include <functional>
#include <memory>

#include "QuorlinExport.h"
#include "TQError.h"
#include "TQNetworkListener.h"

namespace quorlin {

class TQCallback;
class TQNetCallback;
// The liveness flag a handle shares with its callbacks, with the calls under
// way through them (defined in the library).
class TQCallbackGuard;

// Owner side of a liveness flag shared by every callback made from it:
// destroying the handle silences all of them at once, while the callback
// objects may live on inside pending tasks. The destructor also waits for
// the calls under way on other threads to end, so once it returns nothing
// the handle's owner gave its callbacks is in use; a call may destroy the
// handle itself (only the calls of other threads are waited for). A call
// must therefore not wait for a thread that destroys the handle.
class QUORLIN_API TQCallbackObserverHandle {
public:
    TQCallbackObserverHandle();
    TQCallbackObserverHandle(const TQCallbackObserverHandle&) = delete;
    TQCallbackObserverHandle& operator=(const TQCallbackObserverHandle&) = delete;
    virtual ~TQCallbackObserverHandle();

private:
    friend class TQCallback;
    friend class TQNetCallback;

    std::shared_ptr<TQCallbackGuard> alive;
};

// Outcome of an asynchronous operation. Calls go through only while the
// handle lives; an empty function is a no-op (onSuccess and onFail answer
// false, as with a gone handle).
class QUORLIN_API TQCallback {
public:
    TQCallback(const TQCallbackObserverHandle& handle, std::function<bool()> success,
               std::function<bool(std::shared_ptr<TQError>)> fail,
               std::function<void(int)> progress);
    TQCallback(const TQCallback&) = delete;
    TQCallback& operator=(const TQCallback&) = delete;
    virtual ~TQCallback();

    virtual bool onSuccess();
    virtual bool onFail(std::shared_ptr<TQError> error);
    virtual void onProgress(int value);

private:
    std::shared_ptr<TQCallbackGuard> alive;
    std::function<bool()> success;
    std::function<void(int)> progress;
    std::function<bool(std::shared_ptr<TQError>)> fail;
};

// The application's answer to whether a network is available. Once the
// handle is gone, or when the function is empty, a network is assumed (2).
class QUORLIN_API TQNetCallback {
public:
    TQNetCallback(const TQCallbackObserverHandle& handle, std::function<int()> netState);
    TQNetCallback(const TQNetCallback&) = delete;
    TQNetCallback& operator=(const TQNetCallback&) = delete;
    virtual ~TQNetCallback();

    virtual TQNetworkListener::TQNetworkType getNetState();
    // True while the handle lives.
    bool isEnabled() const;

private:
    std::shared_ptr<TQCallbackGuard> alive;
    std::function<int()> netState;
};

}  // namespace quorlin

#endif

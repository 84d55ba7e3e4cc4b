/*
 * Records which threads are inside calls to which target, so that a removal can wait for the
 * others.
 */
#include "protocol/HandlerList.h"

namespace quorlin::protocol {

void CallsUnderWay::begin(const void* target) { mCalls.emplace(target, std::this_thread::get_id()); }

void CallsUnderWay::end(const void* target) {
    const auto self = std::this_thread::get_id();
    const auto [first, last] = mCalls.equal_range(target);
    for (auto it = first; it != last; ++it)
        if (it->second == self) {
            mCalls.erase(it);
            break;
        }
    // Every target shares one condition variable, so every waiter is woken.
    mEnded.notify_all();
}

void CallsUnderWay::waitForOthers(std::unique_lock<std::mutex>& lock, const void* target) {
    const auto self = std::this_thread::get_id();
    mEnded.wait(lock, [&] {
        const auto [first, last] = mCalls.equal_range(target);
        return std::all_of(first, last, [self](const auto& call) { return call.second == self; });
    });
}

} // namespace quorlin::protocol

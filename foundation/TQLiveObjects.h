#ifndef QUORLIN_FOUNDATION_TQLIVEOBJECTS_H
#define QUORLIN_FOUNDATION_TQLIVEOBJECTS_H

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "tqstl"

namespace quorlin {

// Below this size a map of live objects is never swept.
constexpr std::size_t kLiveObjectsSweepFloor = 64;

// The live object under the id in the map, else a new one (make(id))
// entered there, under the map's lock; one id has one object while somebody
// holds it, and the map never keeps one alive.
//
// With sweptSize (the owner's, kept under the map's lock), an insertion that
// finds the map twice as large as after the last sweep first drops every
// entry whose object is gone: a map fed with ids from the network stays
// within twice its live objects (or the floor), at an amortised constant
// cost per insertion.
template <class Object, class Make>
std::shared_ptr<Object> liveObject(TQMap<std::string, std::weak_ptr<Object>>& objects, const std::string& id,
                                   Make make, std::size_t* sweptSize = nullptr) {
    std::lock_guard<std::recursive_mutex> lock(objects.getMutex());
    auto& entries = objects.getContainer();
    const auto it = entries.find(id);
    if (it != entries.end()) {
        if (std::shared_ptr<Object> alive = it->second.lock()) return alive;
        entries.erase(it);
    }
    if (sweptSize && entries.size() >= 2 * std::max(*sweptSize, kLiveObjectsSweepFloor)) {
        for (auto entry = entries.begin(); entry != entries.end();)
            entry = entry->second.expired() ? entries.erase(entry) : ++entry;
        *sweptSize = entries.size();
    }
    std::shared_ptr<Object> made = make(id);
    entries.emplace(id, made);
    return made;
}

}  // namespace quorlin

#endif

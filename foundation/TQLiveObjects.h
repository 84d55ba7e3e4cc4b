#ifndef QUORLIN_FOUNDATION_TQLIVEOBJECTS_H
#define QUORLIN_FOUNDATION_TQLIVEOBJECTS_H

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "tqstl"

namespace quorlin {

// A map of weak entries is swept (every entry whose object is gone
// dropped) once the insertions since its last sweep reach an eighth of its
// size, and never more often than every kLiveObjectsSweepFloor insertions.
constexpr std::size_t kLiveObjectsSweepFloor = 64;
constexpr std::size_t kLiveObjectsSweepDivisor = 8;

// Counts one insertion into `entries` (a std::map of ids to weak_ptr) and
// sweeps it when the count says so; `insertions` is the owner's count since
// the last sweep, kept (like the call) under the map's lock, and set to 0
// where the owner empties the map. A sweep comes after an eighth of the
// map's size in insertions: it costs about eight entries looked at per
// insertion, the entries added since the last sweep are at most an eighth
// of the map (or the floor), and the entries of objects released, however
// many at once, go at the latest after that many insertions.
template <class Entries>
void countInsertionAndSweep(Entries& entries, std::size_t& insertions) {
    if (++insertions < std::max(entries.size() / kLiveObjectsSweepDivisor, kLiveObjectsSweepFloor)) return;
    for (auto entry = entries.begin(); entry != entries.end();)
        entry = entry->second.expired() ? entries.erase(entry) : ++entry;
    insertions = 0;
}

// The live object under the id in the map, else a new one (make(id))
// entered there, under the map's lock; one id has one object while somebody
// holds it, and the map never keeps one alive.
//
// With sweepCount (the owner's count for countInsertionAndSweep), a map fed
// with ids from the network keeps few entries beyond its live objects, at
// an amortised constant cost per insertion.
template <class Object, class Make>
std::shared_ptr<Object> liveObject(TQMap<std::string, std::weak_ptr<Object>>& objects, const std::string& id,
                                   Make make, std::size_t* sweepCount = nullptr) {
    std::lock_guard<std::recursive_mutex> lock(objects.getMutex());
    auto& entries = objects.getContainer();
    const auto it = entries.find(id);
    if (it != entries.end()) {
        if (std::shared_ptr<Object> alive = it->second.lock()) return alive;
        entries.erase(it);
    }
    if (sweepCount) countInsertionAndSweep(entries, *sweepCount);
    std::shared_ptr<Object> made = make(id);
    entries.emplace(id, made);
    return made;
}

}  // namespace quorlin

#endif

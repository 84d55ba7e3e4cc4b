#ifndef QUORLIN_CLIENT_TQBUSYREGISTRY_H
#define QUORLIN_CLIENT_TQBUSYREGISTRY_H

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorlin {

// The objects a manager has calls under way on, so that a disconnect or a
// teardown can end their waits. Each call marks its object for as long as it
// runs; an object stays listed while any call on it still runs, however the
// calls overlap. Entries are counted per object, not per id: two objects of
// one id (one from before a logout) are each listed.
template <class T>
class TQBusyRegistry {
public:
    // Keeps its object listed until it goes.
    class Mark {
    public:
        Mark(TQBusyRegistry& registry, std::shared_ptr<T> object) : mRegistry(registry), mObject(object.get()) {
            mRegistry.add(std::move(object));
        }
        ~Mark() { mRegistry.remove(mObject); }
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;

    private:
        TQBusyRegistry& mRegistry;
        const T* mObject;
    };

    [[nodiscard]] Mark mark(std::shared_ptr<T> object) { return Mark(*this, std::move(object)); }

    // The objects listed now; used after the registry's lock is released.
    std::vector<std::shared_ptr<T>> snapshot() const {
        std::vector<std::shared_ptr<T>> objects;
        std::lock_guard<std::mutex> lock(mMutex);
        objects.reserve(mEntries.size());
        for (const auto& [key, entry] : mEntries) objects.push_back(entry.first);
        return objects;
    }

private:
    void add(std::shared_ptr<T> object) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto& entry = mEntries[object.get()];
        if (entry.second++ == 0) entry.first = std::move(object);
    }
    void remove(const T* object) {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = mEntries.find(object);
        if (it != mEntries.end() && --it->second.second <= 0) mEntries.erase(it);
    }

    mutable std::mutex mMutex;
    std::map<const T*, std::pair<std::shared_ptr<T>, int>> mEntries;
};

}  // namespace quorlin

#endif

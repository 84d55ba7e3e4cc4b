/*
 * Exercises the locked containers TQMap, TQSet and TQVector, each holding a standard container
 * beside its own recursive mutex, reached through TQSTLBase::getMutex. The first tests check that
 * insert, erase, swap, copy, move and assignment behave as they do on the standard types. The rest
 * check the locking: synchronize keeps the mutex for a whole block and frees it when the block
 * throws, and self-assignment takes no lock. They also check that crossed assignments between two
 * containers both finish, and that a copy made during inserts sees only complete inserts.
 */
#include <tqstl>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/Wait.h"

namespace quorlin {
namespace {

using test::kWaitLimit;
using test::Signal;

// Whether another thread can take the container's mutex right now.
bool lockableElsewhere(TQSTLBase& container) {
    // The probe runs on a fresh thread because a recursive mutex would let the calling thread lock
    // it again even while it is held; get() blocks until that thread answers.
    return std::async(std::launch::async, [&] {
               if (!container.getMutex().try_lock()) return false;
               container.getMutex().unlock();
               return true;
           })
        .get();
}

TEST(LockedContainers, MapMembers) {
    TQMap<std::string, int> map{{"a", 1}, {"b", 2}};
    // Inserting an existing key reports false and keeps the old value 1.
    EXPECT_FALSE(map.insert({"a", 9}).second);
    EXPECT_EQ(map.find("a")->second, 1);
    EXPECT_TRUE(map.insert({"c", 3}).second);
    EXPECT_EQ(map.erase("zz"), 0u);
    EXPECT_EQ(map.erase("c"), 1u);
    EXPECT_EQ(map.find("c"), map.end());
    // Erasing the first entry, "a", returns an iterator to the next key, "b".
    auto next = map.erase(map.getContainer().cbegin());
    EXPECT_EQ(next->first, "b");

    std::map<std::string, int> taken{{"x", 7}};
    map.swap(taken);
    // swap exchanges contents with a plain std::map in both directions.
    EXPECT_EQ(taken, (std::map<std::string, int>{{"b", 2}}));
    EXPECT_EQ(map.snapshot(), (std::map<std::string, int>{{"x", 7}}));

    map = std::map<std::string, int>{{"y", 8}, {"z", 9}};
    TQMap<std::string, int> copy(map);
    EXPECT_EQ(copy.snapshot(), map.snapshot());
    // A copy gets its own mutex, so locking one never blocks the other.
    EXPECT_NE(&copy.getMutex(), &map.getMutex());
    TQMap<std::string, int>& alias = map;
    map = alias;
    EXPECT_EQ(map.size(), 2u);
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    // The copy is deep: clearing the original leaves the copy's two entries in place.
    EXPECT_EQ(copy.size(), 2u);
}

TEST(LockedContainers, SetMembers) {
    TQSet<int> set;
    EXPECT_TRUE(set.insert(4).second);
    EXPECT_FALSE(set.insert(4).second);
    EXPECT_TRUE(set.insert(2).second);
    // Iteration runs in key order, so 2 comes before 4.
    EXPECT_EQ(std::vector<int>(set.begin(), set.end()), (std::vector<int>{2, 4}));
    EXPECT_EQ(set.erase(3), 0u);
    EXPECT_EQ(set.erase(4), 1u);
    set.clear();
    EXPECT_EQ(set.begin(), set.end());
}

TEST(LockedContainers, VectorMembersAndMove) {
    TQVector<std::string> vector{"a", "b", "c", "d"};
    vector.push_back("e");
    EXPECT_EQ(vector[4], "e");
    // Erasing positions 1 and 2 of a,b,c,d,e removes b and c and returns an iterator to d.
    auto after = vector.erase(vector.getContainer().cbegin() + 1, vector.getContainer().cbegin() + 3);
    EXPECT_EQ(*after, "d");
    EXPECT_EQ(*vector.erase(vector.getContainer().cbegin()), "d");
    EXPECT_EQ(vector.getContainer(), (std::vector<std::string>{"d", "e"}));

    TQVector<std::string> copy(vector);
    TQVector<std::string> moved(std::move(vector));
    EXPECT_EQ(moved.getContainer(), (std::vector<std::string>{"d", "e"}));
    EXPECT_EQ(copy.getContainer(), moved.getContainer());
    EXPECT_EQ(vector.size(), 0u);  // a moved-from vector stays usable
    vector.push_back("again");
    EXPECT_EQ(vector[0], "again");

    const std::vector<std::string> plain{"p"};
    vector = plain;
    EXPECT_EQ(vector.getContainer(), plain);
    vector = std::vector<std::string>{"q", "r"};
    EXPECT_EQ(vector.size(), 2u);
    vector.clear();
    EXPECT_EQ(vector.begin(), vector.end());
}

TEST(LockedContainers, SynchronizeHoldsTheLockAndAllowsNestedCalls) {
    TQMap<int, int> map;
    bool ran = false;
    synchronize(&map, [&] {
        map.insert({1, 1});  // the same thread re-enters the recursive mutex
        map.erase(1);
        map.insert({2, 2});
        // The block still owns the mutex here, so another thread's try_lock fails.
        EXPECT_FALSE(lockableElsewhere(map));
        ran = true;
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(map.snapshot(), (std::map<int, int>{{2, 2}}));
    // Once synchronize has returned, the mutex is free again.
    EXPECT_TRUE(lockableElsewhere(map));
}

TEST(LockedContainers, SynchronizeReleasesTheLockWhenStepsFail) {
    TQVector<int> vector;
    // Calling an empty function throws after the lock is taken; the next check shows the lock was
    // released anyway.
    EXPECT_THROW(synchronize(&vector, std::function<void()>()), std::bad_function_call);
    EXPECT_TRUE(lockableElsewhere(vector));
    EXPECT_THROW(synchronize(&vector, [] { throw std::runtime_error("step failed"); }),
                 std::runtime_error);
    EXPECT_TRUE(lockableElsewhere(vector));
    // A null container is refused before any step runs.
    EXPECT_THROW(synchronize(nullptr, [] {}), std::invalid_argument);
}

TEST(LockedContainers, SelfAssignmentTakesNoLock) {
    TQMap<int, int> map{{1, 1}};
    Signal held, release, assigned;
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> lock(map.getMutex());
        held.notify();
        release.wait();
    });
    // From here until release is notified, the holder thread owns the map's mutex.
    ASSERT_TRUE(held.wait());
    std::thread assigner([&] {
        TQMap<int, int>& alias = map;
        map = alias;
        assigned.notify();
    });
    // This wait succeeds only if self-assignment returned while another thread still held the
    // mutex, so the assignment cannot have tried to lock it.
    EXPECT_TRUE(assigned.wait());
    release.notify();
    holder.join();
    assigner.join();
    EXPECT_EQ(map.size(), 1u);
}

TEST(LockedContainers, CrossedAssignmentsBothFinish) {
    TQMap<int, int> a{{1, 1}};
    TQMap<int, int> b{{2, 2}};
    test::Recorder<int> finished;
    auto assignMany = [&finished](TQMap<int, int>& to, TQMap<int, int>& from, int id) {
        // Each assignment involves both maps, and the two threads name them in opposite order.
        // Locking in argument order would let them deadlock, so both threads reporting done within
        // the wait limit shows that these assignments do not.
        for (int i = 0; i < 2000; ++i) to = from;
        finished.push(id);
    };
    std::thread one(assignMany, std::ref(a), std::ref(b), 1);
    std::thread two(assignMany, std::ref(b), std::ref(a), 2);
    EXPECT_TRUE(finished.waitFor(2));
    one.join();
    two.join();
    // Whichever assignment ran last copied one map into the other, so both maps end equal.
    EXPECT_EQ(a.snapshot(), b.snapshot());
}

TEST(LockedContainers, CopyDuringInsertsSeesWholeInserts) {
    TQMap<int, int> map;
    constexpr int kCount = 2000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kCount; ++i) map.insert({i, i});
        done = true;
    });
    bool whole = true;
    while (!done && whole) {
        TQMap<int, int> copy(map);
        int expected = 0;
        // Keys are inserted in ascending order from 0, so a copy of whole inserts holds exactly
        // 0..n-1. Any gap or stray key turns whole false and ends the loop.
        for (const auto& entry : copy.getContainer()) whole = whole && entry.first == expected++;
    }
    writer.join();
    EXPECT_TRUE(whole);
    EXPECT_EQ(map.size(), static_cast<std::size_t>(kCount));
}

}  // namespace
}  // namespace quorlin

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/TQLiveObjects.h"

namespace quorlin {
namespace {

struct Item {
    explicit Item(std::string id) : id(std::move(id)) {}
    std::string id;
};

std::shared_ptr<Item> makeItem(const std::string& id) { return std::make_shared<Item>(id); }

// One object per id while somebody holds it; the map never keeps one alive.
TEST(LiveObjects, OneObjectPerIdWhileHeld) {
    TQMap<std::string, std::weak_ptr<Item>> objects;
    std::size_t swept = 0;
    auto first = liveObject(objects, "a", makeItem, &swept);
    EXPECT_EQ(liveObject(objects, "a", makeItem, &swept), first);
    EXPECT_NE(liveObject(objects, "b", makeItem, &swept), first);
    std::weak_ptr<Item> gone = first;
    first.reset();
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(liveObject(objects, "a", makeItem, &swept)->id, "a");
}

// Ids seen once and dropped (as events about unknown groups bring them) keep
// the map within twice its live objects or the floor; held objects outlive
// every sweep.
TEST(LiveObjects, DroppedObjectsOfManyIdsAreSwept) {
    TQMap<std::string, std::weak_ptr<Item>> objects;
    std::size_t swept = 0;
    std::vector<std::shared_ptr<Item>> held;
    std::size_t largest = 0;
    for (int i = 0; i < 20000; ++i) {
        auto item = liveObject(objects, "id" + std::to_string(i), makeItem, &swept);
        if (i % 100 == 0) held.push_back(item);
        largest = std::max(largest, objects.size());
    }
    EXPECT_LE(largest, 2 * std::max(held.size(), kLiveObjectsSweepFloor) + 1);
    for (const auto& item : held) EXPECT_EQ(liveObject(objects, item->id, makeItem, &swept), item);
}

// Objects held a while each (the last 1000 of a stream of ids): the map
// holds them and at most an eighth of itself beyond them.
TEST(LiveObjects, EntriesOfReleasedObjectsStayASmallPart) {
    constexpr std::size_t kWindow = 1000;
    TQMap<std::string, std::weak_ptr<Item>> objects;
    std::size_t swept = 0;
    std::deque<std::shared_ptr<Item>> held;
    std::size_t largest = 0;
    for (int i = 0; i < 20000; ++i) {
        held.push_back(liveObject(objects, "id" + std::to_string(i), makeItem, &swept));
        if (held.size() > kWindow) held.pop_front();
        largest = std::max(largest, objects.size());
    }
    EXPECT_LE(largest, kWindow + kWindow / 7 + 2);
    for (const auto& item : held) EXPECT_EQ(liveObject(objects, item->id, makeItem, &swept), item);
}

// Many objects released at once: their entries go once the insertions
// after them reach an eighth of the map (a seventh of their number), not
// once the map has doubled.
TEST(LiveObjects, ObjectsReleasedAtOnceAreSweptWithinAnEighthOfTheMap) {
    constexpr int kHeld = 5000;
    TQMap<std::string, std::weak_ptr<Item>> objects;
    std::size_t swept = 0;
    std::vector<std::shared_ptr<Item>> held;
    for (int i = 0; i < kHeld; ++i) held.push_back(liveObject(objects, "held" + std::to_string(i), makeItem, &swept));
    std::vector<std::shared_ptr<Item>> kept(held.begin(), held.begin() + 10);
    held.clear();
    std::size_t smallest = objects.size();
    for (int i = 0; i <= kHeld / 7; ++i) {
        liveObject(objects, "new" + std::to_string(i), makeItem, &swept);
        smallest = std::min(smallest, objects.size());
    }
    EXPECT_LE(smallest, kept.size() + 1);
    for (const auto& item : kept) EXPECT_EQ(liveObject(objects, item->id, makeItem, &swept), item);
}

// The sweep on its own: live entries stay, expired ones go, the count
// starts again.
TEST(LiveObjects, SweepDropsExpiredEntriesOnlyWhenItsCountIsDue) {
    std::map<std::string, std::weak_ptr<Item>> entries;
    std::vector<std::shared_ptr<Item>> live;
    for (int i = 0; i < 100; ++i) {
        auto item = makeItem(std::to_string(i));
        entries.emplace(item->id, item);
        if (i % 2 == 0) live.push_back(item);
    }
    std::size_t insertions = kLiveObjectsSweepFloor - 2;
    countInsertionAndSweep(entries, insertions);
    EXPECT_EQ(entries.size(), 100u);
    EXPECT_EQ(insertions, kLiveObjectsSweepFloor - 1);
    countInsertionAndSweep(entries, insertions);
    EXPECT_EQ(insertions, 0u);
    ASSERT_EQ(entries.size(), live.size());
    for (const auto& item : live) EXPECT_EQ(entries.at(item->id).lock(), item);
}

}  // namespace
}  // namespace quorlin

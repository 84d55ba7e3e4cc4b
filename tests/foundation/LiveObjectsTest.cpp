#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorlin

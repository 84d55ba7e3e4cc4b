/*
 * Keeps one std::mt19937_64 for the whole process in a function-local static, created on first use
 * and seeded from std::random_device or, when that throws, from the clock. randomBelow and
 * seedRandom both take its mutex, so draws and reseeds from several threads happen one at a time.
 */
#include "platform/Random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace quorlin::platform {

namespace {

std::uint64_t freshSeed() {
    try {
        std::random_device device;
        // One draw is shifted into the upper 32 bits, so the upper half of the 64-bit seed varies
        // too.
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
        // No entropy source: the clock at least differs between processes.
        return static_cast<std::uint64_t>(
            std::chrono::high_resolution_clock::now().time_since_epoch().count());
    }
}

struct Engine {
    std::mutex mutex;
    std::mt19937_64 engine{freshSeed()};
};

Engine& processEngine() {
    static Engine instance;
    return instance;
}

}  // namespace

int randomBelow(int n) {
    if (n <= 0) return 0;
    Engine& e = processEngine();
    std::uniform_int_distribution<int> draw(0, n - 1);
    std::lock_guard<std::mutex> lock(e.mutex);
    return draw(e.engine);
}

void seedRandom(std::uint64_t seed) {
    Engine& e = processEngine();
    std::lock_guard<std::mutex> lock(e.mutex);
    e.engine.seed(seed);
}

}  // namespace quorlin::platform

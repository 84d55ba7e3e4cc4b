#ifndef QUORLIN_PLATFORM_RANDOM_H
#define QUORLIN_PLATFORM_RANDOM_H

#include <cstdint>

// The process's one random engine: seeded once from std::random_device on
// first use, shared by every thread under a lock. Clients that lose their
// connection in the same second therefore still draw different back-offs,
// host orders and ids.
namespace quorlin::platform {

// A uniform draw in [0, n); 0 when n <= 0.
int randomBelow(int n);

// Reseeds the engine, so that a test gets a known sequence of draws.
void seedRandom(std::uint64_t seed);

}  // namespace quorlin::platform

#endif

/*
 * Scales every wait length by one process-wide factor, held in a relaxed atomic: setTimeScale
 * stores a checked factor, and each scaledMs call reads it afresh and rounds the product.
 */
#include "foundation/TQTimeScale.h"

#include <atomic>
#include <cmath>
#include <limits>

namespace quorlin {

namespace {

std::atomic<double> gFactor{1.0};

}  // namespace

std::int64_t scaledMs(std::int64_t ms) {
    const double factor = gFactor.load(std::memory_order_relaxed);
    if (ms <= 0 || factor == 1.0) return ms;
    // With factor 0.01, 50000 gives 500; 20 gives 0.2, which rounds to 0, so 1 is returned
    // instead.
    const double scaled = std::round(static_cast<double>(ms) * factor);
    if (scaled < 1.0) return 1;
    // A factor above 1 must not overflow what callers hold.
    if (scaled >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(scaled);
}

namespace testing {

void setTimeScale(double factor) {
    if (!(factor > 0.0) || !std::isfinite(factor)) factor = 1.0;
    gFactor.store(factor, std::memory_order_relaxed);
}

double timeScale() { return gFactor.load(std::memory_order_relaxed); }

}  // namespace testing
}  // namespace quorlin

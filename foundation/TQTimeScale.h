#ifndef QUORLIN_FOUNDATION_TQTIMESCALE_H
#define QUORLIN_FOUNDATION_TQTIMESCALE_H

#include <cstdint>

// The one time scale of the library's long waits. Production waits are
// written with their exact values (a 50 s login wait, a 40 s silence rule,
// back-off delays, ping and operation waits, the heartbeat) and pass through
// scaledMs where they are used; tests shrink them all at once with a factor,
// never by editing a constant and never with sleeps.
//
//     ticket.wait(result, static_cast<int>(scaledMs(kLoginWaitMs)));
//
//     // in a test:
//     testing::ScopedTimeScale fast(0.01);  // 50 s -> 500 ms, until scope end
namespace quorlin {

// ms times the current factor (1 in production, so exact), rounded; a
// positive wait never shrinks below 1 ms. Values of 0 or less (no limit,
// nothing to wait) are returned unchanged.
std::int64_t scaledMs(std::int64_t ms);

namespace testing {

// For tests only: the factor every later scaledMs applies. Values of 0 or
// less, and non-finite ones, restore 1. Safe from any thread; a wait already
// under way keeps the length it was given.
void setTimeScale(double factor);
double timeScale();

// Sets the factor for a scope and puts back the one before it.
class ScopedTimeScale {
public:
    explicit ScopedTimeScale(double factor) : mPrevious(timeScale()) { setTimeScale(factor); }
    ~ScopedTimeScale() { setTimeScale(mPrevious); }
    ScopedTimeScale(const ScopedTimeScale&) = delete;
    ScopedTimeScale& operator=(const ScopedTimeScale&) = delete;

private:
    double mPrevious;
};

}  // namespace testing
}  // namespace quorlin

#endif

#ifndef QUORLIN_TEST_CHAOSEXCHANGE_H
#define QUORLIN_TEST_CHAOSEXCHANGE_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The chaos exchange: two users, alice and bob, logged in through the
// exported clients to the bundled local service, send each other a stream of
// text messages while the loopback sync server drops their connections at
// moments a seeded engine picks (mid-frame, before or after an item's
// acknowledgement, during a page). The clients reconnect by themselves. At
// the end every message is checked against both users' listeners and stores.
// The CTest test and the by-hand runner (chaos_runner) run this same code.
namespace quorlin::chaos {

struct ChaosOptions {
    // Where the users' work folders go (it must exist).
    std::string root;
    // Messages in all (alice sends the odd one), connection drops in all.
    std::size_t messages = 2000;
    std::size_t drops = 100;
    // Picks the drops (user, moment, kind) and seeds the library's engine.
    std::uint64_t seed = 1;
    // The time scale of the exchange (the logins run at a slower one).
    double timeScale = 0.01;
    // Messages a sender hands the library before their outcomes come.
    std::size_t window = 8;
    // Longest stretch any step may go without progress before the run is
    // called stalled.
    std::chrono::milliseconds stallLimit{60000};
    // Progress and summary lines as they are made (may be empty).
    std::function<void(const std::string&)> print;
};

struct ChaosReport {
    std::uint64_t seed = 0;
    std::size_t messages = 0;        // handed to the library
    std::size_t success = 0;         // ended SUCCESS
    std::size_t fail = 0;            // ended FAIL
    std::size_t failDelivered = 0;   // ended FAIL, yet the service took a try of it and the peer got it
    std::map<int, std::size_t> failCodes;  // the error codes of the FAIL outcomes, counted
    std::size_t dropsAsked = 0;
    std::array<std::size_t, 4> drops{};  // fired, by kind: mid-frame, before ack, after ack, during page
    std::size_t reconnects = 0;      // logins beyond each user's first
    std::size_t resentRepeats = 0;   // tries the service had accepted before (answered with their first id)
    std::size_t servedAgain = 0;     // items the service put into a page again (the receiver drops repeats)
    std::size_t received = 0;        // messages the listeners heard, in all
    std::chrono::milliseconds elapsed{0};
    // Every broken expectation, one line each; empty when the run is sound.
    std::vector<std::string> faults;

    bool ok() const { return faults.empty(); }
    std::size_t dropsFired() const { return drops[0] + drops[1] + drops[2] + drops[3]; }
    // The figures on one line each, the seed first.
    std::string summary() const;
};

// Runs the exchange; never throws for what the client does (that becomes a
// fault in the report).
ChaosReport runChaos(const ChaosOptions& options);

// The seed named by the environment variable QUORLIN_CHAOS_SEED, else a
// fresh one.
std::uint64_t seedFromEnvironment();

}  // namespace quorlin::chaos

#endif

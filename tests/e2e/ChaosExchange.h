#ifndef QUORLIN_TEST_CHAOSEXCHANGE_H
#define QUORLIN_TEST_CHAOSEXCHANGE_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

// The chaos exchange: two users, alice and bob, each a process of its own
// running one client of the exported API, send each other a stream of
// messages, texts, every fourth a command (never stored, heard through
// onReceiveCmdMessages) and every fourth a file (put into the service's file
// store before it is sent), through the bundled local service while faults strike
// at moments a seeded engine picks: the loopback sync server drops a
// connection (mid-frame, before or after an item's acknowledgement, during a
// page) or keeps one silent (at the login, or at the acknowledgements); a
// process is killed (while it sends, or while it receives a page) and started
// again on the same work folder; a client logs out and in again mid-stream, or
// logs in as another user for a while (a user switch) and back; a user's
// listener turns slow for a stretch (each call takes tens to a hundred and
// more milliseconds of real time) while a crowd of other users floods that
// user past what the library lets wait for the listeners, so it stops
// reading its connection, and both users keep sending; or the service goes
// away for a stretch of seconds: it holds its acknowledgements back for a
// moment, so that items it took are in flight, then ends every connection
// and refuses every connect until the stretch is over, while both users'
// clients are asked for their contact listings (calls that wait for the
// connection) as the service refuses; or a client's application makes a
// short run of its own connection calls (reconnect, disconnect,
// forceDisconnect, the network gone and back), a few milliseconds apart,
// ending with one that connects, while both users keep sending, or while
// the client logs in again after a logout, its login on its way. The
// service keeps a page's items until the client confirms them and routes a
// resend of an accepted item again, so only the clients keep messages from
// being lost or doubled. At the end every message is checked against what
// the callbacks and the listeners told, both users' stores (for a command,
// the ids of the commands the receiver took) and the order of arrival, and
// so is every message of the floods. With slow stretches alone, a listener
// that merely lags excuses nothing: every message must succeed, its item
// reach the service once, and no connection be made again. With refusal
// stretches alone, each at most 8 s and 20 s apart (production time), a
// send's tries outlast a stretch: every message must succeed, and an item
// in flight at a cut may go again, once.
// The CTest test and the by-hand runner (chaos_runner) run this same code;
// the users' processes are chaos_runner in its user mode.
namespace quorlin::chaos {

struct ChaosOptions {
    // Where the users' work folders go (it must exist).
    std::string root;
    // The program the users run as: chaos_runner (started as
    // `<program> user ...`).
    std::string userProgram;
    // Messages in all (alice sends the odd one).
    std::size_t messages = 2000;
    // Faults of each kind, in all: connection drops (the four moments in
    // turn), process kills (while sending and while receiving, in turn),
    // silent connections (at the login and at the acknowledgements, in
    // turn), logouts with a login again, user switches, slow listener
    // stretches (each takes seconds of real time, whatever the time scale),
    // refusal stretches (the service ends every connection and refuses
    // connects for 1 to 8 s, drawn from the seed; when they run alone, the
    // next begins 20 s after the last ended at the earliest; both lengths in
    // the library's production time, scaled by timeScale as its reconnect
    // delays are: 10 to 80 ms and 200 ms at 0.01).
    std::size_t drops = 100;
    std::size_t kills = 0;
    std::size_t silences = 0;
    std::size_t logouts = 0;
    std::size_t switches = 0;
    std::size_t slows = 0;
    std::size_t refusals = 0;
    // Runs of the application's own connection calls: one client, drawn
    // from the seed, makes 2 to 5 of them, 0 to 30 ms (real time) apart.
    // The first ends the connection (disconnect, forceDisconnect or the
    // network gone, in turn), the last connects (reconnect or the network
    // back, in turn), those between are any; a run is over once the client
    // is logged in again and its listener heard onConnect last.
    std::size_t appCalls = 0;
    // Runs of those calls made while a login is on its way: one client,
    // drawn from the seed, logs out (its stream paused, as in a logout) and
    // logs in again, and its application begins a run on a thread of its
    // own as the login begins, the first call 0 to 3 ms (real time) into
    // the login. Planned as the runs above, but 0 to 10 ms apart, and the
    // last call connects whatever the calls before it left (the network
    // back while the run has it gone, else a reconnect): nothing else asks
    // while the stream is paused. Such a login runs at timeScale, not the
    // logins' slower scale: a disconnect may leave it to wait out its whole
    // wait, and it is then made again. The stream goes on once the login
    // answered; the run is over as one amid the streams is.
    std::size_t loginCalls = 0;
    // Kills of a process as the service receives the item of a command it
    // sends, before the process told that its sendMessage returned (it
    // waits there for the kill): a send the kill cut short, of a command
    // that went out. Reported among the kills while sending.
    std::size_t cutCommands = 0;
    // Picks the faults (user, moment, kind) and seeds the library's engine.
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
    // Also a line for each fault as it fires, with both streams' progress.
    bool verbose = false;

    std::size_t faults() const {
        return drops + kills + silences + logouts + switches + slows + refusals + cutCommands + appCalls + loginCalls;
    }
    // Slow listener stretches and no other fault: then nothing excuses a
    // FAIL, a second try of an item, or a connection made again.
    bool slowsAlone() const { return slows > 0 && faults() == slows; }
    // Refusal stretches and no other fault: then nothing excuses a FAIL, nor
    // a third try of an item.
    bool refusalsAlone() const { return refusals > 0 && faults() == refusals; }
};

struct ChaosReport {
    std::uint64_t seed = 0;
    std::size_t window = 0;
    std::size_t messages = 0;        // handed to the library
    std::size_t success = 0;         // ended SUCCESS
    std::size_t fail = 0;            // ended FAIL
    std::size_t failDelivered = 0;   // ended FAIL, yet the service took a try of it and the peer got it
    // Why each FAIL failed: the error code its callback or listener got, or
    // "killed" (its process died with it in flight; the store said FAIL
    // when it opened again).
    std::map<std::string, std::size_t> failReasons;
    std::size_t faultsAsked = 0;
    std::array<std::size_t, 4> drops{};     // fired, by moment: mid-frame, before ack, after ack, during page
    std::array<std::size_t, 3> kills{};     // while sending, once a page went out, once a page was stored
    std::array<std::size_t, 2> silences{};  // at the login, at the acknowledgements
    std::size_t logouts = 0;
    std::size_t switches = 0;
    std::size_t slows = 0;           // slow listener stretches
    std::size_t holds = 0;           // ... whose flood held the slow user's reading back (as its library logged)
    std::size_t sentWhileHeld = 0;   // messages the slow user had in flight or sent while its reading was held back
    std::size_t refusals = 0;        // refusal stretches
    std::chrono::milliseconds refusalShortest{0};  // ... their lengths, as they were (real time)
    std::chrono::milliseconds refusalLongest{0};
    std::size_t inFlightAtCut = 0;   // items the service took and had not acknowledged as a stretch ended
                                     // their connection (their acknowledgements held back until then)
    std::size_t calls = 0;           // contact listings the clients began while the service refused
    std::map<std::string, std::size_t> callOutcomes;  // ... by the code they answered
    std::size_t appCalls = 0;        // runs of the application's own connection calls
    std::size_t loginCallRuns = 0;   // runs of them made while a login was on its way (each after a logout)
    std::array<std::size_t, 5> appCallsMade{};  // ... the calls all runs made, by AppCall
    std::size_t appCallsInLogin = 0;  // ... of them, begun while the client's login() had not returned
    std::size_t flood = 0;           // the crowd's messages in the floods
    std::size_t floodHeard = 0;      // ... that the listeners heard
    std::size_t triedAgain = 0;      // messages whose item reached the service more than once
    std::size_t reconnects = 0;      // logins beyond each user's first
    std::size_t loginsTriedAgain = 0;  // login() calls of the processes whose first try failed (made again)
    std::size_t loginsWithCallsTriedAgain = 0;  // ... of them, the logins a run of calls was made in
    std::map<std::string, std::size_t> loginsWithCallsFirstTries;  // ... by the code their first try answered
    std::size_t restarts = 0;        // user processes started again after a kill
    std::size_t cutShort = 0;        // sendMessage calls a kill cut short before the message was kept: made again
    std::size_t commandsCutShort = 0;  // commands whose sendMessage a kill cut short, their outcome untold: not
                                       // made again (they may have gone out), counted among commandsUntold
    std::size_t resentRepeats = 0;   // tries the service had accepted before (answered with their first id)
    std::size_t routedAgain = 0;     // ... and routed to the peer again
    std::size_t servedAgain = 0;     // items the service put into a page again (the receiver drops repeats)
    std::size_t received = 0;        // messages the listeners heard, in all (commands apart)
    std::size_t commands = 0;        // of the messages, commands
    std::size_t attachments = 0;     // of the messages, files (uploaded before they were sent)
    std::size_t commandsHeard = 0;   // commands the listeners heard, in all
    std::size_t commandsUntold = 0;  // commands whose process was killed before it told their outcome (none
                                     // is stored, so the next one cannot tell it either)
    std::size_t commandsTakenUnheard = 0;  // commands taken by a login that ended before its listener heard them
    std::size_t storedUnheard = 0;   // stored by a login that ended (killed, logged out) before its listener heard them
    std::size_t reorders = 0;        // SUCCESS texts or commands that arrived before one sent earlier (files keep no order)
    std::size_t lost = 0;            // SUCCESS messages the peer never stored, and messages no process could tell of
    std::size_t duplicated = 0;      // messages the peer stored or heard more than once
    std::size_t otherUserMessages = 0;  // sent and received by the other users of the switched clients
    std::chrono::milliseconds elapsed{0};
    // Every broken expectation, one line each; empty when the run is sound.
    std::vector<std::string> faults;

    bool ok() const { return faults.empty(); }
    std::size_t dropsFired() const { return drops[0] + drops[1] + drops[2] + drops[3]; }
    std::size_t killsFired() const { return kills[0] + kills[1] + kills[2]; }
    std::size_t silencesFired() const { return silences[0] + silences[1]; }
    std::size_t faultsFired() const {
        return dropsFired() + killsFired() + silencesFired() + logouts + switches + slows + refusals + appCalls +
               loginCallRuns;
    }
    std::size_t appCallsMadeInAll() const {
        return std::accumulate(appCallsMade.begin(), appCallsMade.end(), std::size_t{0});
    }
    // FAILs for a reason other than a kill or a logout.
    std::size_t failOtherwise() const;
    // The figures on one line each, the seed first.
    std::string summary() const;
};

// Runs the exchange; never throws for what the client does (that becomes a
// fault in the report).
ChaosReport runChaos(const ChaosOptions& options);

// A user process of the exchange: `<program> user <arguments>`, with its
// link to the exchange on descriptor 3. Answers the process's exit code.
int runChaosUser(int argc, char** argv);

// The seed named by the environment variable QUORLIN_CHAOS_SEED, else a
// fresh one.
std::uint64_t seedFromEnvironment();

}  // namespace quorlin::chaos

#endif

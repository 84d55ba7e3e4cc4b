#ifndef QUORLIN_EXAMPLES_DEMOSCENARIO_H
#define QUORLIN_EXAMPLES_DEMOSCENARIO_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The main example's scenario: two users, alice and bob, on the bundled
// local service, driven through the library's exported API only. quorlin-demo
// prints what it hears; the end-to-end test runs the same code and checks
// what it reports.
namespace quorlin::demo {

// What bob heard and what the run left on disk, for the end-to-end test.
struct DemoFacts {
    // bob's chat events in the order they arrived: "text from alice: hello",
    // "image from alice: <file name>", "group text from alice: <text>".
    std::vector<std::string> bobHeard;
    // The image as alice sent it, and where bob's download of it landed.
    std::string imageBytes;
    std::string bobImagePath;
    std::string bobDownloadFolder;
    // The users' work folders (each holds quorlinDB/<user>.db).
    std::string aliceWork;
    std::string bobWork;
    // bob's conversations as his store lists them, and the newest page of
    // his conversation with alice ("text:hello", "image:<file name>").
    std::vector<std::string> bobConversations;
    std::vector<std::string> bobHistory;
    // The group alice made (empty when that step did not run).
    std::string groupId;
};

struct DemoResult {
    // Every step heard, in order, as the transcript names it.
    std::vector<std::string> steps;
    // The first step that was not heard, with why; empty when all were.
    std::string missing;
    DemoFacts facts;
    bool ok() const { return missing.empty(); }
};

struct DemoOptions {
    // Where the users' work folders go (it must exist); kept after the run.
    std::string root;
    // How long one step may take to be heard.
    std::chrono::milliseconds stepLimit{20000};
    // Each transcript line as it is made.
    std::function<void(const std::string&)> print;
};

// Starts the local service (a loopback sync server routing between users,
// and the local HTTP server with tokens and the chat file store) on
// 127.0.0.1 ephemeral ports, runs alice and bob through it, logs both out.
DemoResult runDemo(const DemoOptions& options);

}  // namespace quorlin::demo

#endif

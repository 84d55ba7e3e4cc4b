// chaos_runner: the chaos exchange at any size, for runs by hand (CTest runs
// the CI sizes). Prints the figures; exits 1 when anything broke.
//
//     chaos_runner [--verbose] [--messages N] [--faults N | --drops N --kills N --silences N --logouts N --switches N]
//                  [--slows N] [--refusals N] [--app-calls N] [--login-calls N] [--cut-commands N] [--seed N]
//                  [--scale F] [--window N] [--root DIR]
//
// --faults N spreads N faults over the five kinds (drops, kills, silences,
// logouts, user switches), a fifth each, the remainder to the drops.
// --slows N adds N slow listener stretches (none by default: each takes
// seconds of real time, whatever the scale); with --drops 0 and no other
// kind they run alone, and the stricter check applies.
// --refusals N adds N refusal stretches (none by default): the service ends
// every connection and refuses connects for 1 to 8 s (scaled), items in
// flight and contact listings asked meanwhile; with --drops 0 and no other
// kind they run alone, at least 20 s (scaled) apart, and no send may fail.
// --faults leaves them out, so its figures compare with earlier runs.
// --app-calls N adds N runs of the application's own connection calls
// (none by default): one client makes 2 to 5 of reconnect, disconnect,
// forceDisconnect, the network gone and back, 0 to 30 ms apart, the last
// one connecting, while both users send. --faults leaves them out too.
// --login-calls N adds N such runs made while a login is on its way (none
// by default): one client logs out and in again, and its application makes
// the run as the login begins.
// --cut-commands N adds N kills of a process as the service receives a
// command it sends, before the process told that its sendMessage returned
// (none by default).
// --verbose prints a line as each fault fires.
// --root keeps the users' folders (stores, logs) in DIR, which must exist;
// by default they go with the run.
// Without --seed it takes QUORLIN_CHAOS_SEED, else a fresh seed.
//
// The users' processes are this program too: `chaos_runner user ...` (the
// exchange starts them; see runChaosUser).
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "ChaosExchange.h"
#include "fixtures/TempDir.h"

namespace {

// This program's own path, for the users' processes.
std::string selfPath() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "user") == 0) return quorlin::chaos::runChaosUser(argc - 1, argv + 1);

    quorlin::chaos::ChaosOptions options;
    options.messages = 10000;
    options.drops = 1000;
    options.seed = quorlin::chaos::seedFromEnvironment();
    options.userProgram = selfPath();
    const auto count = [](const char* value) { return static_cast<std::size_t>(std::strtoull(value, nullptr, 10)); };
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--verbose") == 0) {
        options.verbose = true;
        first = 2;
    }
    for (int i = first; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--messages") {
            options.messages = count(value);
        } else if (flag == "--faults") {
            const std::size_t faults = count(value);
            options.kills = options.silences = options.logouts = options.switches = faults / 5;
            options.drops = faults - 4 * (faults / 5);
        } else if (flag == "--drops") {
            options.drops = count(value);
        } else if (flag == "--kills") {
            options.kills = count(value);
        } else if (flag == "--silences") {
            options.silences = count(value);
        } else if (flag == "--logouts") {
            options.logouts = count(value);
        } else if (flag == "--switches") {
            options.switches = count(value);
        } else if (flag == "--slows") {
            options.slows = count(value);
        } else if (flag == "--refusals") {
            options.refusals = count(value);
        } else if (flag == "--app-calls") {
            options.appCalls = count(value);
        } else if (flag == "--login-calls") {
            options.loginCalls = count(value);
        } else if (flag == "--cut-commands") {
            options.cutCommands = count(value);
        } else if (flag == "--seed") {
            options.seed = std::strtoull(value, nullptr, 10);
        } else if (flag == "--scale") {
            options.timeScale = std::strtod(value, nullptr);
        } else if (flag == "--window") {
            options.window = count(value);
        } else if (flag == "--root") {
            options.root = value;
        } else {
            std::cerr << "chaos_runner: unknown flag " << flag << std::endl;
            return 2;
        }
    }
    if ((argc - first) % 2 != 0 || options.userProgram.empty()) {
        std::cerr << "usage: chaos_runner [--verbose] [--messages N] [--faults N | --drops N --kills N --silences N --logouts N "
                     "--switches N] [--slows N] [--refusals N] [--app-calls N] [--login-calls N] [--cut-commands N] "
                     "[--seed N] [--scale F] [--window N] [--root DIR]"
                  << std::endl;
        return 2;
    }
    std::unique_ptr<quorlin::test::TempDir> temporary;
    if (options.root.empty()) {
        temporary = std::make_unique<quorlin::test::TempDir>();
        options.root = temporary->path();
    }
    options.print = [](const std::string& line) { std::cout << line << std::endl; };
    std::cout << "chaos_runner: " << options.messages << " messages, faults: " << options.drops << " drops, "
              << options.kills << " kills, " << options.silences << " silences, " << options.logouts << " logouts, "
              << options.switches << " user switches, " << options.slows << " slow listeners, " << options.refusals
              << " refusal stretches, " << options.appCalls << " runs of connection calls, " << options.loginCalls
              << " in a login, " << options.cutCommands
              << " kills at a command's item; window " << options.window
              << ", seed " << options.seed << std::endl;
    const quorlin::chaos::ChaosReport report = quorlin::chaos::runChaos(options);
    std::cout << report.summary();
    for (const std::string& line : report.faults) std::cout << "FAULT: " << line << std::endl;
    return report.ok() ? 0 : 1;
}

// chaos_runner: the chaos exchange at any size, for runs by hand (CTest runs
// the CI size). Prints the figures; exits 1 when anything broke.
//
//     chaos_runner [--messages N] [--drops N] [--seed N] [--scale F] [--window N] [--root DIR]
//
// --root keeps the users' folders (stores, logs) in DIR, which must exist;
// by default they go with the run.
// Without --seed it takes QUORLIN_CHAOS_SEED, else a fresh seed.
#include <cstdlib>
#include <memory>
#include <cstring>
#include <iostream>
#include <string>

#include "ChaosExchange.h"
#include "fixtures/TempDir.h"

int main(int argc, char** argv) {
    quorlin::chaos::ChaosOptions options;
    options.messages = 10000;
    options.drops = 1000;
    options.seed = quorlin::chaos::seedFromEnvironment();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--messages")
            options.messages = std::strtoull(value, nullptr, 10);
        else if (flag == "--drops")
            options.drops = std::strtoull(value, nullptr, 10);
        else if (flag == "--seed")
            options.seed = std::strtoull(value, nullptr, 10);
        else if (flag == "--scale")
            options.timeScale = std::strtod(value, nullptr);
        else if (flag == "--window")
            options.window = std::strtoull(value, nullptr, 10);
        else if (flag == "--root")
            options.root = value;
        else {
            std::cerr << "chaos_runner: unknown flag " << flag << std::endl;
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::cerr << "usage: chaos_runner [--messages N] [--drops N] [--seed N] [--scale F] [--window N] [--root DIR]"
                  << std::endl;
        return 2;
    }
    std::unique_ptr<quorlin::test::TempDir> temporary;
    if (options.root.empty()) {
        temporary = std::make_unique<quorlin::test::TempDir>();
        options.root = temporary->path();
    }
    options.print = [](const std::string& line) { std::cout << line << std::endl; };
    std::cout << "chaos_runner: " << options.messages << " messages, " << options.drops << " drops, seed "
              << options.seed << std::endl;
    const quorlin::chaos::ChaosReport report = quorlin::chaos::runChaos(options);
    std::cout << report.summary();
    for (const std::string& line : report.faults) std::cout << "FAULT: " << line << std::endl;
    return report.ok() ? 0 : 1;
}

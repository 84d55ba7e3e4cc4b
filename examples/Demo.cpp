// quorlin-demo: starts the bundled local service on 127.0.0.1 and runs two
// users, alice and bob, through the library's exported API: both log in,
// alice sends bob a text and an image, bob hears both and downloads the
// image, reads his conversations and a history page from his store, alice
// makes a group with bob and writes in it, bob hears that, both log out.
// Prints a transcript; exits 0 only when every step was heard, else names
// the step that was not.
#include <iostream>
#include <string>

#include "DemoScenario.h"
#include "fixtures/TempDir.h"

int main() {
    // The users' work folders live for the run only.
    const quorlin::test::TempDir root;
    quorlin::demo::DemoOptions options;
    options.root = root.path();
    options.print = [](const std::string& line) { std::cout << line << std::endl; };
    const quorlin::demo::DemoResult result = quorlin::demo::runDemo(options);
    if (!result.ok()) {
        std::cerr << "quorlin-demo: missing step: " << result.missing << std::endl;
        return 1;
    }
    std::cout << "quorlin-demo: all " << result.steps.size() << " steps heard" << std::endl;
    return 0;
}

#ifndef QUORLIN_TEST_FUZZ_FUZZCLIENTSUPPORT_H
#define QUORLIN_TEST_FUZZ_FUZZCLIENTSUPPORT_H

// What the targets over the client's REST inputs share: a work folder of the
// process's own, the logger writing into it (warnings and errors only, so
// that no input is copied into the log on every run), a configuration
// manager over it, and checks that a run wrote nothing elsewhere.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TQChatConfigs.h"
#include "client/DnsTestSeam.h"
#include "client/TQConfigManager.h"
#include "fixtures/TempDir.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQPathUtil.h"
#include "platform/Files.h"

namespace quorlin::test {

inline void require(bool condition) {
    if (!condition) std::abort();
}

// Aborts naming the target and the broken expectation, so that a finding
// says which one.
inline void requireThat(bool condition, const char* target, const std::string& what) {
    if (condition) return;
    std::fprintf(stderr, "%s: %s\n", target, what.c_str());
    std::abort();
}

// The names in a folder; a folder that cannot be read aborts.
inline std::set<std::string> folderNames(const std::string& path) {
    std::vector<platform::DirectoryEntry> entries;
    require(platform::listDirectory(path, entries));
    std::set<std::string> names;
    for (const platform::DirectoryEntry& entry : entries) names.insert(entry.name);
    return names;
}

// The client's folders for the whole process, made at the first use.
class FuzzClient {
public:
    static FuzzClient& instance() {
        static FuzzClient client;
        return client;
    }

    const std::string& workPath() const { return work.path(); }
    TQChatConfigs& configs() { return *chatConfigs; }
    TQConfigManager& config() { return *manager; }
    const std::shared_ptr<TQConfigManager>& configPointer() const { return manager; }

    // A run may leave only these names in the work folder (besides the log
    // file and the path utility's folders), and nothing new in the current
    // folder.
    void requireOnlyFiles(std::initializer_list<const char*> allowed) const {
        for (const std::string& name : folderNames(work.path())) {
            if (isLogFile(name) || name == "appdata" || name == "quorlinLog") continue;
            require(std::find_if(allowed.begin(), allowed.end(),
                                 [&](const char* kept) { return name == kept; }) != allowed.end());
        }
        require(folderNames(".") == startFolder);
    }

private:
    // "quorlin.log" and its rotated copies ("quorlin_<time>.log").
    static bool isLogFile(const std::string& name) {
        return name.rfind("quorlin", 0) == 0 && name.size() >= 4 && name.compare(name.size() - 4, 4, ".log") == 0;
    }

    FuzzClient() : startFolder(folderNames(".")) {
        TQCoreLog* log = TQCoreLog::getInstance();
        log->setLogPath(work.path());
        log->setLogLevel(TQChatConfigs::LOG_WARN);
        // A list that would be downloaded goes to a closed port: no run
        // reaches the network.
        dns::testing::setResolverAddresses("http://127.0.0.1:1/quorlin/server.json", "");
        chatConfigs = std::make_shared<TQChatConfigs>(resources.path(), work.path(), "org#app", 1);
        manager = std::make_shared<TQConfigManager>(nullptr, std::make_shared<TQPathUtil>(work.path(), "", ""));
        manager->init(chatConfigs);
    }

    TempDir work;
    TempDir resources;
    const std::set<std::string> startFolder;
    std::shared_ptr<TQChatConfigs> chatConfigs;
    std::shared_ptr<TQConfigManager> manager;
};

}  // namespace quorlin::test

#endif

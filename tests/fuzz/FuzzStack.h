#ifndef QUORLIN_TEST_FUZZ_FUZZSTACK_H
#define QUORLIN_TEST_FUZZ_FUZZSTACK_H

// What the targets over a whole client stack in front of the local service
// share: the logger pointed at a folder of the target's own, the framing of
// an input into sync frames, and the check that nothing appeared outside the
// client's own files.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "FuzzClientSupport.h"
#include "fixtures/ClientHarness.h"

namespace quorlin::test {

// Each 2-byte big-endian length and that many bytes as one frame of the
// wire format (the 4-byte length added); a tail too short for a length is
// one frame too. Every step moves on by at least one byte. `change`, when
// given, may rewrite each frame's bytes before they are framed.
inline std::string framedChunks(const std::string& bytes,
                                const std::function<std::string(const std::string&)>& change = nullptr) {
    std::string out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t length = bytes.size() - at;
        if (length >= 2) {
            const std::size_t stated = (static_cast<std::size_t>(static_cast<uint8_t>(bytes[at])) << 8) |
                                       static_cast<uint8_t>(bytes[at + 1]);
            length = std::min(stated, length - 2);
            at += 2;
        }
        const std::string chunk = change ? change(bytes.substr(at, length)) : bytes.substr(at, length);
        at += length;
        const uint32_t n = static_cast<uint32_t>(chunk.size());
        const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                static_cast<char>(n)};
        out.append(prefix, 4);
        out.append(chunk);
    }
    return out;
}

// Points the logger at a folder of its own before anything logs: until then
// it writes into the current folder.
struct LogInto {
    explicit LogInto(const std::string& path) {
        TQCoreLog* log = TQCoreLog::getInstance();
        log->setLogPath(path);
        log->setLogLevel(TQChatConfigs::LOG_WARN);
    }
};

// The names a stack may have in its work folder (those it had after its
// first login, the log and SQLite side files), the user's folder alone
// below the download folder, and nothing new in the current folder.
class OwnFiles {
public:
    OwnFiles() : mStartFolder(folderNames(".")) {}

    // After the first login: what the work folder holds from then on.
    void takeWorkFolder(const UserStack& stack) { mWorkNames = folderNames(stack.workPath()); }

    // "" when the folders hold only the client's own files; else what is there.
    std::string stray(const UserStack& stack) const {
        for (const std::string& name : folderNames(stack.workPath())) {
            if (mWorkNames.count(name) || hasSuffix(name, "-journal") || hasSuffix(name, "-wal") ||
                hasSuffix(name, "-shm") || hasSuffix(name, ".log"))
                continue;
            return "unexpected file in the work folder: " + name;
        }
        const std::string download = stack.workPath() + "/appdata";
        if (platform::pathExists(download)) {
            for (const std::string& name : folderNames(download))
                if (name != stack.user()) return "unexpected download entry: " + name;
        }
        if (folderNames(".") != mStartFolder) return "the current folder changed";
        return std::string();
    }

private:
    static bool hasSuffix(const std::string& name, const std::string& suffix) {
        return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    const std::set<std::string> mStartFolder;
    std::set<std::string> mWorkNames;
};

}  // namespace quorlin::test

#endif

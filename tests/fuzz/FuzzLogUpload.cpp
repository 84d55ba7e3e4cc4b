// The log upload's reading of the service's reply: a logged-in client stack
// (configuration, session, chat manager) in front of the local service,
// whose HTTP server answers the upload of the joined log files with the
// input. The reply is read inside the chat manager's upload (there is no
// reader of its own), so the target drives the whole upload.
//
// Input: one option byte, then the reply's body. The low three bits of the
// option pick the status (200, 201, 204, 299, 302, 400, 404, 500); bit 8
// sends the body as text instead of JSON.
// The upload reaches the service once; a 2xx reply with a body (not 204)
// whose "entities" start with an object holding a "uuid" text registers
// that uuid (one device-log record naming it), any other reply registers
// nothing; the joined copy of the log files is gone afterwards, whatever
// the reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "FuzzStack.h"
#include "foundation/TQJson.h"
#include "foundation/TQTimeScale.h"

using namespace quorlin;
using quorlin::test::folderNames;

namespace {

void require(bool condition, const char* what) { test::requireThat(condition, "fuzz_log_upload", what); }

constexpr int kStatuses[8] = {200, 201, 204, 299, 302, 400, 404, 500};
constexpr const char* kUploadRoute = "/quorlin/logger/chatfiles";
constexpr const char* kRecordRoute = "/quorlin/logger/devicelogs";

// The uuid the client should take from a 2xx reply: the "uuid" text of the
// first element of "entities"; "" for none.
std::string expectedUuid(const std::string& body) {
    rapidjson::Document document;
    if (!parseJson(body, document) || !document.IsObject()) return std::string();
    const auto entities = document.FindMember("entities");
    if (entities == document.MemberEnd() || !entities->value.IsArray() || entities->value.Empty())
        return std::string();
    const rapidjson::Value& first = entities->value[0];
    if (!first.IsObject()) return std::string();
    const auto uuid = first.FindMember("uuid");
    if (uuid == first.MemberEnd() || !uuid->value.IsString()) return std::string();
    return std::string(uuid->value.GetString(), uuid->value.GetStringLength());
}

bool isJoinedCopy(const std::string& name) {
    return name.size() > 6 && name.compare(0, 3, "log") == 0 && name.compare(name.size() - 3, 3, ".gz") == 0;
}

// The whole process's client, logged in once.
class Uploader {
public:
    static Uploader& instance() {
        static Uploader* shared = new Uploader();  // never torn down: threads may still run at exit
        return *shared;
    }

    void run(uint8_t options, const std::string& body) {
        // Each upload joins only the lines of its own run: the logger moves
        // to the other folder, and what the last run wrote goes.
        const std::string& folder = logs[runs % 2].path();
        const std::string& previous = logs[(runs + 1) % 2].path();
        ++runs;
        TQCoreLog* log = TQCoreLog::getInstance();
        log->setLogPath(folder);
        require(log->flush(test::kWaitLimit), "log not flushed");
        for (const std::string& name : folderNames(previous))
            require(platform::removeTree(previous + "/" + name), "old log not removable");

        const int status = kStatuses[options & 7];
        test::HttpReply reply;
        reply.status = status;
        reply.body = body;
        reply.contentType = (options & 8) ? "text/plain" : "application/json";
        test::LocalHttpServer& http = service.http();
        http.clearRequests();
        http.script("POST", kUploadRoute, reply);
        stack.chat().uploadLog();

        require(http.requestsTo(kUploadRoute).size() == 1, "the upload did not reach the service once");
        // A 204 reply has no body to name a uuid.
        const std::string uuid = status / 100 == 2 && status != 204 ? expectedUuid(body) : std::string();
        const std::vector<test::RecordedRequest> records = http.requestsTo(kRecordRoute);
        require(records.size() == (uuid.empty() ? 0u : 1u), "device-log records do not follow the reply");
        if (!records.empty() && records.front().jsonObject)
            require(records.front().jsonField("logfile_uuid") == uuid, "the record names another uuid");
        for (const std::string& kept : {folder, previous})
            for (const std::string& name : folderNames(kept))
                require(!isJoinedCopy(name), "the joined log copy was left behind");
        if (runs % 64 == 0) require(folderNames(".") == startFolder, "the current folder changed");
    }

private:
    Uploader() {
        service.sync().setRecording(false);
        require(stack.login() == 0, "login failed");
        require(stack.flushCallbacks(), "login calls did not run");
    }

    testing::ScopedTimeScale scale{0.05};
    const std::set<std::string> startFolder{folderNames(".")};
    test::TempDir logs[2];
    test::LogInto logInto{logs[0].path()};
    test::LocalService service;
    test::UserStack stack{service, "alice"};
    std::uint64_t runs = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Uploader::instance().run(data[0], std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}

// The chat manager's receive side on a database in a temporary folder:
// one SYNC page (CommSyncDL) per input, every item read as a CHAT item
// whatever its namespace, with any payload, addresses, ids and names. The
// user is not logged in (nothing leaves the process; the server-list
// resolver points at a closed local port) and "admin" is a trusted sender
// of debug commands, so those paths run too, but for the two that go to the
// network on a worker of their own (the log upload and the server-list
// refresh): items whose first content asks for them are left out.
//
// After every input the callback thread has run everything the page
// posted; every 64 inputs the folders are checked: nothing may appear
// outside the work folder's own entries, and below the download folder
// only the user's folder. The database and the log folder are started
// afresh now and then so that they stay small.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "TQChatConfigs.h"
#include "chat/TQChatManager.h"
#include "client/DnsTestSeam.h"
#include "client/TQConfigManager.h"
#include "client/TQSessionManager.h"
#include "fixtures/TempDir.h"
#include "fixtures/Wait.h"
#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQPathUtil.h"
#include "foundation/TQUtils.h"
#include "msync.pb.h"
#include "platform/Files.h"
#include "protocol/MessageNodes.h"
#include "store/TQDatabase.h"

using namespace quorlin;

namespace {

constexpr const char* kUser = "fuzzer";

std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<platform::DirectoryEntry> entries;
    std::vector<std::string> names;
    if (platform::listDirectory(folder, entries))
        for (const auto& entry : entries) names.push_back(entry.name);
    return names;
}

void require(bool holds, const std::string& what) {
    if (holds) return;
    fprintf(stderr, "fuzz_receive: %s\n", what.c_str());
    abort();
}

bool isOneOf(const std::string& name, std::initializer_list<const char*> allowed) {
    for (const char* each : allowed)
        if (name == each) return true;
    return false;
}

struct Stack {
    test::TempDir root;
    std::string box = root.path() + "/box";
    std::string work = box + "/work";
    std::string resources = box + "/resources";
    std::shared_ptr<TQChatConfigs> configs;
    std::shared_ptr<TQPathUtil> paths;
    std::shared_ptr<TQDatabase> database;
    std::shared_ptr<TQConfigManager> config;
    std::shared_ptr<TQSessionManager> session;
    std::shared_ptr<TQManagerContext> context;
    std::unique_ptr<TQChatManager> chat;

    Stack() {
        makeDirectory(box);
        makeDirectory(work);
        makeDirectory(resources);
        dns::testing::setResolverAddresses("http://127.0.0.1:9/quorlin/server.json", "");
        configs = std::make_shared<TQChatConfigs>(resources, work, "org#app", 1);
        configs->privateConfigs().setTrustedDebugSenders({"admin"});
        paths = std::make_shared<TQPathUtil>(configs->getWorkPath(), configs->getLogPath(), configs->getDownloadPath());
        TQCoreLog::getInstance()->setLogPath(paths->getLogPath());
        TQCoreLog::getInstance()->setLogLevel(2);
        database = std::make_shared<TQDatabase>(paths);
        config = std::make_shared<TQConfigManager>(database, paths);
        config->init(configs);
        database->setConfigManager(config);
        session = std::make_shared<TQSessionManager>(config);
        context = std::make_shared<TQManagerContext>(config, session, database);
        chat = std::make_unique<TQChatManager>(context);
        config->setLoginInfo(kUser, "pw");
        database->open(kUser);
    }

    // True when every task posted to the callback thread so far has run
    // within the wait limit.
    bool drainCallbacks() {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ran = done->get_future();
        session->callbackQueue()->addTask([done] { done->set_value(); });
        return ran.wait_for(test::kWaitLimit) == std::future_status::ready;
    }

    void checkFolders() {
        for (const std::string& name : entriesOf(root.path())) require(name == "box", "outside the box: " + name);
        for (const std::string& name : entriesOf(box))
            require(isOneOf(name, {"work", "resources"}), "beside the work folder: " + name);
        for (const std::string& name : entriesOf(work))
            require(isOneOf(name, {"quorlinDB", "quorlinLog", "appdata", "config.json", "server.json"}),
                    "in the work folder: " + name);
        for (const std::string& name : entriesOf(paths->getDownloadPath()))
            require(name == kUser, "in the download folder: " + name);
    }

    // A fresh database, and the log folder down to the current file.
    void restart() {
        for (const std::string& name : entriesOf(paths->getLogPath()))
            if (name != "quorlin.log") removePath(paths->getLogPath() + "/" + name);
        database->close();
        removePath(paths->getUserDatabasePath(kUser));
        database->open(kUser);
    }
};

bool asksForNetwork(const protocol::Message& item) {
    const protocol::MessageBody* body = item.body();
    if (!body || body->contents().empty() || !body->contents().front()) return false;
    const protocol::MessageBodyContent& first = *body->contents().front();
    return first.type() == pb::MessageBody_Content::COMMAND &&
           (first.action() == DEBUG_ACTION_UPLOAD_LOG || first.action() == DEBUG_ACTION_RETRIEVE_DNS);
}

Stack& stack() {
    static Stack* instance = new Stack();  // lives for the process
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::uint64_t runs = 0;
    Stack& s = stack();
    pb::CommSyncDL page;
    if (!page.ParseFromArray(data, static_cast<int>(size))) return 0;
    std::vector<std::unique_ptr<protocol::Message>> items;
    for (pb::Meta meta : page.metas()) {
        meta.set_ns(pb::Meta::CHAT);
        auto item = std::make_unique<protocol::Message>(std::move(meta));
        if (!asksForNetwork(*item)) items.push_back(std::move(item));
    }
    std::vector<protocol::Message*> batch;
    for (const auto& item : items) batch.push_back(item.get());
    s.chat->handleMessages(batch);
    require(s.drainCallbacks(), "callbacks did not run");
    if (++runs % 64 == 0) s.checkFolders();
    if (runs % 4096 == 0) s.restart();
    return 0;
}

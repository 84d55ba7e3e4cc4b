// The local store. The stored JSON form of a typical text message (from,
// to, a 100-byte text, two attributes), written and read back, beside bare
// RapidJSON writing the same object with a Writer and parsing and reading
// it with a Document. The database: batches of message rows written, and
// messages loaded by id, and pages of a long conversation's history,
// beside bare sqlite3 prepared statements on a file with the same schema
// and settings. The conversation list of 100 conversations holding 10,000
// and 1,000,000 messages (and of one holding 1,000,000) beside the store's
// statements run bare. The store's open against 1000 to 1,000,000 stored
// messages. The heap the cache of live messages keeps once 100,000 messages
// held are released.
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "RawSqlite.h"
#include "TQMessage.h"
#include "TQMessageBody.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQPathUtil.h"
#include "store/TQDatabase.h"
#include "store/TQMessageJson.h"
#include "store/TQMessageQueries.h"
#include "store/TQStoreSettings.h"

using namespace quorlin;
using quorlin::bench::RawFile;
using quorlin::bench::RawInsert;
using quorlin::bench::RawRow;
using quorlin::bench::readRow;
using quorlin::bench::rawConversationList;

namespace {

const std::string kFrom = "alice";
const std::string kTo = "bob";
const std::string kText(100, 't');
const std::string kOrigin = "mobile";
constexpr int kPriority = 2;

std::shared_ptr<TQMessage> typicalMessage() {
    auto message = TQMessage::createSendMessage(kFrom, kTo, std::make_shared<TQTextMessageBody>(kText),
                                                TQMessage::SINGLE);
    message->setAttribute("origin", kOrigin);
    message->setAttribute("priority", kPriority);
    return message;
}

// The same object as the message's stored form, from plain values.
std::string bareWrite() {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("from");
    writer.String(kFrom.data(), static_cast<rapidjson::SizeType>(kFrom.size()));
    writer.Key("to");
    writer.String(kTo.data(), static_cast<rapidjson::SizeType>(kTo.size()));
    writer.Key("bodies");
    writer.StartArray();
    writer.StartObject();
    writer.Key("type");
    writer.String("txt");
    writer.Key("msg");
    writer.String(kText.data(), static_cast<rapidjson::SizeType>(kText.size()));
    writer.EndObject();
    writer.EndArray();
    writer.Key("ext");
    writer.StartArray();
    writer.StartObject();
    writer.Key("origin");
    writer.String(kOrigin.data(), static_cast<rapidjson::SizeType>(kOrigin.size()));
    writer.EndObject();
    writer.StartObject();
    writer.Key("priority");
    writer.Int(kPriority);
    writer.EndObject();
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// What a reader of the stored object takes out of it.
struct BareMessage {
    std::string from;
    std::string to;
    std::string text;
    std::string origin;
    int priority = 0;
};

std::string stringOf(const rapidjson::Value& value) { return std::string(value.GetString(), value.GetStringLength()); }

BareMessage bareRead(const std::string& json) {
    rapidjson::Document document;
    document.Parse(json.data(), json.size());
    BareMessage message;
    message.from = stringOf(document["from"]);
    message.to = stringOf(document["to"]);
    const rapidjson::Value& body = document["bodies"][0];
    if (stringOf(body["type"]) == "txt") message.text = stringOf(body["msg"]);
    for (const rapidjson::Value& attribute : document["ext"].GetArray()) {
        for (auto m = attribute.MemberBegin(); m != attribute.MemberEnd(); ++m) {
            if (stringOf(m->name) == "origin") message.origin = stringOf(m->value);
            if (stringOf(m->name) == "priority") message.priority = m->value.GetInt();
        }
    }
    return message;
}

void BM_MessageToJson(benchmark::State& state) {
    const auto message = typicalMessage();
    for (auto _ : state) benchmark::DoNotOptimize(messageToJson(*message, true));
}
BENCHMARK(BM_MessageToJson);

void BM_BareWrite(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bareWrite());
}
BENCHMARK(BM_BareWrite);

void BM_MessageFromJson(benchmark::State& state) {
    const std::string json = messageToJson(*typicalMessage(), true);
    for (auto _ : state) benchmark::DoNotOptimize(messageFromJson(json));
}
BENCHMARK(BM_MessageFromJson);

void BM_BareParseAndRead(benchmark::State& state) {
    const std::string json = bareWrite();
    for (auto _ : state) benchmark::DoNotOptimize(bareRead(json));
}
BENCHMARK(BM_BareParseAndRead);

// Encode, then decode what was encoded: one stored and one loaded row.
void BM_MessageRoundTrip(benchmark::State& state) {
    const auto message = typicalMessage();
    for (auto _ : state) benchmark::DoNotOptimize(messageFromJson(messageToJson(*message, true)));
}
BENCHMARK(BM_MessageRoundTrip);

void BM_BareRoundTrip(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bareRead(bareWrite()));
}
BENCHMARK(BM_BareRoundTrip);

// ---- The database ----

// A work folder of its own per database, removed at exit.
class ScratchFolder {
public:
    ScratchFolder() {
        std::random_device seed;
        path = (std::filesystem::temp_directory_path() / ("quorlin-store-bench-" + std::to_string(seed()))).string();
        std::filesystem::create_directories(path);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string path;
};

// A database opened for "bench" in a fresh folder. Only errors are logged.
struct BenchDatabase {
    BenchDatabase()
        : pathUtil(std::make_shared<TQPathUtil>(folder.path, "", "")),
          database(std::make_shared<TQDatabase>(pathUtil)) {
        TQCoreLog::getInstance()->setLogLevel(2);
        TQCoreLog::getInstance()->setLogPath(pathUtil->getLogPath());
        database->open("bench");
    }
    ~BenchDatabase() { database->close(); }

    std::string file() const { return pathUtil->getUserDatabasePath("bench"); }

    ScratchFolder folder;
    std::shared_ptr<TQPathUtil> pathUtil;
    std::shared_ptr<TQDatabase> database;
};

// A database made once for the program, removed (its folder too) when the
// program ends.
BenchDatabase& keptUntilExit(BenchDatabase* made) {
    static std::vector<BenchDatabase*>* const kept = [] {
        auto* list = new std::vector<BenchDatabase*>;
        std::atexit([] {
            for (BenchDatabase* database : *kept) delete database;
        });
        return list;
    }();
    kept->push_back(made);
    return *made;
}

constexpr int kBatch = 1000;

std::shared_ptr<TQMessage> benchMessage(const std::string& id, const std::string& conversation, std::int64_t time) {
    auto message = TQMessage::createReceiveMessage("bob", "alice", std::make_shared<TQTextMessageBody>(kText),
                                                   TQMessage::SINGLE, id);
    message->setConversationId(conversation);
    message->setTimestamp(time);
    message->setLocalTime(time);
    return message;
}

std::vector<std::shared_ptr<TQMessage>> freshBatch(long round) {
    std::vector<std::shared_ptr<TQMessage>> batch;
    batch.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i)
        batch.push_back(benchMessage("r" + std::to_string(round) + "-" + std::to_string(i), "bob", round * kBatch + i));
    return batch;
}

// Rows stored per second: one insertMessages call of 1000 text messages,
// which then go out of the caller's hands.
void BM_InsertMessagesBatch(benchmark::State& state) {
    BenchDatabase bench;
    long round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto batch = freshBatch(round++);
        state.ResumeTiming();
        if (!bench.database->insertMessages(batch, true)) state.SkipWithError("insert failed");
        state.PauseTiming();
        batch.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_InsertMessagesBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same rows (the stored text made beforehand) through one
// prepared insert in one transaction.
void BM_RawInsertBatch(benchmark::State& state) {
    BenchDatabase bench;
    RawFile raw(bench.file());
    RawInsert insert(raw);
    long round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<RawRow> rows;
        for (const auto& message : freshBatch(round++))
            rows.push_back({message->msgId(), messageToJson(*message, true), message->timestamp()});
        state.ResumeTiming();
        if (!insert.insertRows("bob", rows)) state.SkipWithError("insert failed");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawInsertBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kStored = 1000;

// A database holding kStored messages "m0".. in one conversation.
BenchDatabase& loadedDatabase() {
    static BenchDatabase& bench = [] () -> BenchDatabase& {
        auto* made = new BenchDatabase;
        std::vector<std::shared_ptr<TQMessage>> messages;
        for (int i = 0; i < kStored; ++i) messages.push_back(benchMessage("m" + std::to_string(i), "bob", i));
        made->database->insertMessages(messages, false);
        return keptUntilExit(made);
    }();
    return bench;
}

// Nobody holds the message: each load builds it from its row.
void BM_LoadMessageFromRow(benchmark::State& state) {
    TQDatabase& database = *loadedDatabase().database;
    long i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(database.loadMessage("m" + std::to_string(i++ % kStored)));
}
BENCHMARK(BM_LoadMessageFromRow)->UseRealTime();

// Every message is held: each load is answered from the cache.
void BM_LoadMessageCached(benchmark::State& state) {
    TQDatabase& database = *loadedDatabase().database;
    std::vector<std::shared_ptr<TQMessage>> held;
    for (int i = 0; i < kStored; ++i) held.push_back(database.loadMessage("m" + std::to_string(i)));
    long i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(database.loadMessage("m" + std::to_string(i++ % kStored)));
}
BENCHMARK(BM_LoadMessageCached)->UseRealTime();

// The baseline: a prepared select by id, every column of the row read.
void BM_RawSelectById(benchmark::State& state) {
    RawFile raw(loadedDatabase().file());
    sqlite3_stmt* select = raw.prepare("SELECT * FROM message WHERE msgid=?");
    long i = 0;
    for (auto _ : state) {
        const std::string id = "m" + std::to_string(i++ % kStored);
        sqlite3_bind_text(select, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(select) != SQLITE_ROW) state.SkipWithError("no row");
        readRow(select);
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
}
BENCHMARK(BM_RawSelectById)->UseRealTime();

// ---- Pages of history ----

constexpr int kHistory = 100000;
constexpr int kPage = 20;
const std::string kMiddle = "p50000";

// The order the configuration would give.
class FixedOrder : public TQStoreSettings {
public:
    explicit FixedOrder(bool byServerTime) : byServerTime(byServerTime) {}
    bool sortMessagesByServerTime() const override { return byServerTime; }

private:
    const bool byServerTime;
};

// One conversation of kHistory messages "p0".. (server and local time i),
// stored in batches and released.
BenchDatabase& historyDatabase() {
    static BenchDatabase& bench = [] () -> BenchDatabase& {
        auto* made = new BenchDatabase;
        for (int first = 0; first < kHistory; first += kBatch) {
            std::vector<std::shared_ptr<TQMessage>> batch;
            for (int i = first; i < first + kBatch; ++i)
                batch.push_back(benchMessage("p" + std::to_string(i), "bob", i));
            if (!made->database->insertMessages(batch, false)) std::abort();
        }
        return keptUntilExit(made);
    }();
    return bench;
}

// Pages per second: the 20 messages before the middle one, built from their
// rows (nothing held from one page to the next).
void pageUp(benchmark::State& state, bool byServerTime) {
    TQDatabase& database = *historyDatabase().database;
    database.setConfigManager(std::make_shared<FixedOrder>(byServerTime));
    for (auto _ : state) {
        const auto page = database.loadMoreConversationMessages("bob", kMiddle, kPage, TQMessageSearch::UP);
        if (page.size() != static_cast<std::size_t>(kPage)) state.SkipWithError("short page");
        benchmark::DoNotOptimize(page.data());
    }
    database.setConfigManager(nullptr);
    state.SetItemsProcessed(state.iterations());
}

void BM_PageUpByServerTime(benchmark::State& state) { pageUp(state, true); }
BENCHMARK(BM_PageUpByServerTime)->UseRealTime();

void BM_PageUpByLocalTime(benchmark::State& state) { pageUp(state, false); }
BENCHMARK(BM_PageUpByLocalTime)->UseRealTime();

// The baseline: the same page statement prepared once, its 20 rows stepped
// with every column read.
void rawPageUp(benchmark::State& state, const std::string& sortColumn) {
    bench::rawPageUp(state, historyDatabase().file(), "bob", sortColumn, kMiddle, kPage);
}

void BM_RawPageUpByServerTime(benchmark::State& state) { rawPageUp(state, "servertime"); }
BENCHMARK(BM_RawPageUpByServerTime)->UseRealTime();

void BM_RawPageUpByLocalTime(benchmark::State& state) { rawPageUp(state, "msgtime"); }
BENCHMARK(BM_RawPageUpByLocalTime)->UseRealTime();

// ---- The conversation list ----

// Rows a bare transaction writes when a list database is made.
constexpr int kListTransaction = 10000;

// `conversations` conversations "c0".. (each with its conversation row) of
// `perConversation` received texts each (server and local time increasing),
// stored bare in transactions of kListTransaction rows; made once per shape.
BenchDatabase& listDatabase(int conversations, int perConversation) {
    static std::map<std::pair<int, int>, BenchDatabase*> made;
    BenchDatabase*& database = made[{conversations, perConversation}];
    if (database) return *database;
    database = &keptUntilExit(new BenchDatabase);
    std::vector<TQConversationRecord> records;
    for (int c = 0; c < conversations; ++c) {
        TQConversationRecord record;
        record.id = "c" + std::to_string(c);
        records.push_back(record);
    }
    if (!database->database->insertConversations(records)) std::abort();
    const std::string body = messageToJson(*benchMessage("x", "c0", 0), true);
    RawFile raw(database->file());
    RawInsert insert(raw);
    for (int c = 0; c < conversations; ++c) {
        const std::string conversation = "c" + std::to_string(c);
        for (int first = 0; first < perConversation; first += kListTransaction) {
            std::vector<RawRow> rows;
            for (int i = first; i < std::min(perConversation, first + kListTransaction); ++i)
                rows.push_back({conversation + "-" + std::to_string(i), body, std::int64_t{i} * conversations + c});
            if (!insert.insertRows(conversation, rows)) std::abort();
        }
    }
    return *database;
}

// Lists per second: every conversation with its latest message (built from
// its row, nothing held from one list to the next) and its counts.
void BM_ConversationList(benchmark::State& state) {
    const auto conversations = static_cast<std::size_t>(state.range(0));
    const int perConversation = static_cast<int>(state.range(1));
    TQDatabase& database = *listDatabase(static_cast<int>(conversations), perConversation).database;
    for (auto _ : state) {
        const auto list = database.loadAllConversations(nullptr);
        if (list.size() != conversations || !list.front().latestMessage ||
            list.front().messagesCount != perConversation)
            state.SkipWithError("wrong list");
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["messages"] = static_cast<double>(conversations) * perConversation;
}
BENCHMARK(BM_ConversationList)
    ->Args({100, 100})
    ->Args({100, 10000})
    ->Args({1, 1000000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The baseline: the statements the store runs for the list, bare, every
// column of every row read.
void BM_RawConversationList(benchmark::State& state) {
    const int conversations = static_cast<int>(state.range(0));
    const int perConversation = static_cast<int>(state.range(1));
    rawConversationList(state, listDatabase(conversations, perConversation).file(), "servertime",
                        static_cast<std::size_t>(conversations));
    state.counters["messages"] = static_cast<double>(conversations) * perConversation;
}
BENCHMARK(BM_RawConversationList)
    ->Args({100, 100})
    ->Args({100, 10000})
    ->Args({1, 1000000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Opening the store

constexpr int kOpenConversations = 100;

// Opens per second: the store closed (untimed), then opened again for its
// user, holding range(0) received messages in 100 conversations (the file
// made once per size; each open finds nothing in flight).
void BM_OpenStore(benchmark::State& state) {
    const int messages = static_cast<int>(state.range(0));
    TQDatabase& database = *listDatabase(kOpenConversations, messages / kOpenConversations).database;
    for (auto _ : state) {
        state.PauseTiming();
        database.close();
        state.ResumeTiming();
        if (database.open("bench") != TQDatabase::OpenResult::Opened) state.SkipWithError("not opened");
    }
    state.counters["messages"] = messages;
}
BENCHMARK(BM_OpenStore)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- The cache of live messages

// Bytes the allocator has handed out and not taken back, in KiB.
double heapInUseKb() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / 1024.0;
}

constexpr int kHeldRounds = 100;

// One run: 100,000 messages stored (batches of 1000, cached) and held, then
// released; then the store goes on receiving batches of 1000 that their
// holder releases at once. The heap in use over what it was before the
// first batch: while held, right after the release, and after 10,000 and
// 25,000 more messages.
void BM_CacheAfterRelease(benchmark::State& state) {
    for (auto _ : state) {
        BenchDatabase bench;
        const double base = heapInUseKb();
        std::vector<std::shared_ptr<TQMessage>> held;
        long round = 0;
        for (; round < kHeldRounds; ++round) {
            auto batch = freshBatch(round);
            if (!bench.database->insertMessages(batch, true)) state.SkipWithError("insert failed");
            held.insert(held.end(), batch.begin(), batch.end());
        }
        state.counters["held_kB"] = heapInUseKb() - base;
        held.clear();
        held.shrink_to_fit();
        state.counters["released_kB"] = heapInUseKb() - base;
        for (; round < kHeldRounds + 25; ++round) {
            auto batch = freshBatch(round);
            if (!bench.database->insertMessages(batch, true)) state.SkipWithError("insert failed");
            if (round == kHeldRounds + 9) state.counters["after_10k_more_kB"] = heapInUseKb() - base;
        }
        state.counters["after_25k_more_kB"] = heapInUseKb() - base;
    }
}
BENCHMARK(BM_CacheAfterRelease)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

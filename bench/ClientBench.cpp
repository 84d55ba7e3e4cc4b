// The client through the exported API (a TQClient) on the bundled local
// service: login until onConnect beside the same exchanges made raw (the
// client's HTTP requests replayed with libcurl, a TCP connect and the
// recorded login frame answered); a page of history from a long
// conversation beside the same query in bare sqlite3; the memory of a
// logged-in idle client and after 1,000 login/logout cycles beside the
// process before the client and the same cycles made raw.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "ApiClient.h"
#include "RawLoopback.h"
#include "RawSqlite.h"
#include "TQConversation.h"
#include "TQMessage.h"
#include "TQMessageBody.h"
#include "fixtures/ClientHarness.h"
#include "fixtures/TempDir.h"

using namespace quorlin;
using namespace quorlin::bench;
using namespace quorlin::test;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The local service, recording nothing it need not (the token route still
// keeps each token it issued).
struct Service {
    Service() { local.sync().setRecording(false); }

    QuietLog log;
    LocalService local;
};

// ---- Login until onConnect

// Each round: TQClient::login until the connection listener heard onConnect
// (the token fetched over HTTP, the sync connection made and logged in); the
// logout after it is not timed.
void BM_LoginToConnect(benchmark::State& state) {
    Service service;
    ApiUser alice("alice");
    for (auto _ : state) {
        const auto start = Clock::now();
        const int code = alice.login();
        state.SetIterationTime(secondsSince(start));
        if (code != 0) {
            state.SkipWithError("login failed");
            break;
        }
        alice.logout();
        service.local.http().clearRequests();
    }
}

// What one login of the client exchanged with the service, recorded once:
// its HTTP requests (the server list, the token; replayed with libcurl) and
// its login frame.
struct LoginExchange {
    struct Request {
        std::string url;
        std::string body;  // sent as a POST when not empty
        std::string contentType;
    };
    std::vector<Request> requests;
    std::string loginFrame;
};

LoginExchange recordLogin(LocalService& service) {
    LoginExchange exchange;
    service.sync().setRecording(true);
    {
        ApiUser alice("alice");
        if (alice.login() != 0) throw std::runtime_error("login failed");
    }
    for (const RecordedRequest& request : service.http().requests())
        exchange.requests.push_back({service.http().url(request.target), request.method == "POST" ? request.body : "",
                                     request.header("Content-Type")});
    for (const ReceivedFrame& frame : service.sync().framesOf("alice"))
        if (frame.isProvision() && exchange.loginFrame.empty()) exchange.loginFrame = frame.bytes;
    service.sync().setRecording(false);
    if (exchange.requests.empty() || exchange.loginFrame.empty()) throw std::runtime_error("no login recorded");
    return exchange;
}

// The sync half raw: a TCP connection to the loopback sync server, the login
// frame the client sent, the server's answer read whole, the connection
// closed.
bool rawSyncLogin(int port, const LoginExchange& exchange) {
    const int fd = connectLoopback(port);
    if (fd < 0) return false;
    std::string answer;
    const bool ok = writeAll(fd, exchange.loginFrame) && readFrameOf(fd, answer);
    ::close(fd);
    return ok;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The HTTP half raw: the requests the client sent, replayed in order, each
// with a fresh libcurl handle (a new connection, as the client's login
// makes); true when every one was answered 200.
bool rawHttpRequests(const LoginExchange& exchange) {
    bool ok = true;
    for (const LoginExchange::Request& request : exchange.requests) {
        CURL* curl = curl_easy_init();
        curl_slist* headers = nullptr;
        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        if (!request.body.empty()) {
            headers = curl_slist_append(headers, ("Content-Type: " + request.contentType).c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
        long status = 0;
        ok = ok && curl_easy_perform(curl) == CURLE_OK &&
             curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    return ok;
}

// Baselines: the sync exchange alone, and the HTTP requests then the sync
// exchange (what a login must exchange, with nothing around it).
void rawLogin(benchmark::State& state, bool withHttp) {
    Service service;
    const LoginExchange exchange = recordLogin(service.local);
    service.local.http().clearRequests();
    const int port = service.local.sync().port();
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool ok = (!withHttp || rawHttpRequests(exchange)) && rawSyncLogin(port, exchange);
        state.SetIterationTime(secondsSince(start));
        if (!ok) {
            state.SkipWithError("raw login failed");
            break;
        }
        if (withHttp) service.local.http().clearRequests();
    }
}

void BM_RawSyncLogin(benchmark::State& state) { rawLogin(state, false); }
void BM_RawHttpAndSyncLogin(benchmark::State& state) { rawLogin(state, true); }

// ---- A page of history: 20 messages of a 100,000-message conversation

constexpr int kHistory = 100000;
constexpr int kPage = 20;
const std::string kMiddle = "h50000";

// Bob through the API, his conversation with alice holding kHistory texts
// "h0".. (stored through TQChatManagerInterface::insertMessages in batches,
// server time i), made once for the program.
struct History {
    History() {
        if (bob.login() != 0) throw std::runtime_error("login failed");
        TQChatManagerInterface& chat = bob.client().getChatManager();
        for (int first = 0; first < kHistory; first += 1000) {
            std::vector<std::shared_ptr<TQMessage>> batch;
            for (int i = first; i < first + 1000; ++i) {
                auto message = TQMessage::createReceiveMessage(
                    "alice", "bob", std::make_shared<TQTextMessageBody>(std::string(100, 'h')), TQMessage::SINGLE,
                    "h" + std::to_string(i));
                message->setConversationId("alice");
                message->setTimestamp(1700000000000LL + i);
                message->setLocalTime(1700000000000LL + i);
                batch.push_back(message);
            }
            if (!chat.insertMessages(batch)) throw std::runtime_error("insert failed");
        }
        conversation = chat.getConversation("alice", TQConversation::CHAT, true);
        if (!conversation) throw std::runtime_error("no conversation");
    }

    Service service;
    ApiUser bob{"bob"};
    std::shared_ptr<TQConversation> conversation;
};

// Made on first use, for the rest of the program; taken down (logged out,
// its folders removed) when the program ends.
History& history() {
    static History* made = [] {
        auto* history = new History;
        std::atexit([] { delete made; });
        return history;
    }();
    return *made;
}

// Pages per second: the 20 messages before the middle one, through
// TQConversation::loadMoreMessages (sorted by server time, the default),
// each built from its row (nothing held from one page to the next).
void BM_HistoryPage(benchmark::State& state) {
    TQConversation& conversation = *history().conversation;
    for (auto _ : state) {
        const auto page = conversation.loadMoreMessages(kMiddle, kPage, TQConversation::UP);
        if (page.size() != static_cast<std::size_t>(kPage)) state.SkipWithError("short page");
        benchmark::DoNotOptimize(page.data());
    }
    state.SetItemsProcessed(state.iterations());
}

// The baseline: the statement the store runs for that page, prepared once
// on a connection of its own to bob's file, its 20 rows stepped with every
// column read.
void BM_RawHistoryPage(benchmark::State& state) {
    rawPageUp(state, history().bob.databaseFile(), "alice", "servertime", kMiddle, kPage);
}

// ---- Memory

// Resident set size, in KiB, from /proc/self/statm.
double residentKb() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// Bytes the allocator has handed out and not taken back (from its arenas
// and as blocks of their own), in KiB.
double heapInUseKb() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / 1024.0;
}

// The idle client's threads and timers settle before a reading.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// Readings of the process's memory.
struct MemoryReading {
    double rssKb = 0;
    double heapKb = 0;
};

MemoryReading readMemory() { return {residentKb(), heapInUseKb()}; }

void report(benchmark::State& state, const std::string& name, const MemoryReading& reading) {
    state.counters[name + "_rss_kB"] = reading.rssKb;
    state.counters[name + "_heap_kB"] = reading.heapKb;
}

// The readings during the cycles, and the growth from `from` (and from the
// tenth cycle) to the end.
void reportCycles(benchmark::State& state, int cycles, const MemoryReading& from, const MemoryReading& tenth,
                  const MemoryReading& end) {
    report(state, "tenth", tenth);
    report(state, "end", end);
    state.counters["growth_rss_kB"] = end.rssKb - from.rssKb;
    state.counters["growth_heap_kB"] = end.heapKb - from.heapKb;
    state.counters["growth_after_tenth_heap_kB"] = end.heapKb - tenth.heapKb;
    state.counters["cycles"] = cycles;
}

// 1,000 login/logout cycles a run; QUORLIN_BENCH_CYCLES sets another count
// for a longer run by hand.
int cycleCount() {
    const char* set = std::getenv("QUORLIN_BENCH_CYCLES");
    const int cycles = set ? std::atoi(set) : 0;
    return cycles >= 10 ? cycles : 1000;
}

// One run: the process with the local service and no client (the
// baseline), a client logged in and idle, the same after a tenth of the
// login/logout cycles and after all of them (connected again and idle), and
// after the client was deleted. The time is the run's.
void BM_ClientMemory(benchmark::State& state) {
    const int cycles = cycleCount();
    for (auto _ : state) {
        Service service;
        settle();
        const MemoryReading base = readMemory();
        MemoryReading idle, tenth, after;
        {
            ApiUser alice("alice");
            if (alice.login() != 0) {
                state.SkipWithError("login failed");
                break;
            }
            settle();
            idle = readMemory();
            for (int cycle = 1; cycle <= cycles; ++cycle) {
                alice.logout();
                if (alice.login() != 0) {
                    state.SkipWithError("login failed");
                    break;
                }
                service.local.http().clearRequests();
                if (cycle == cycles / 10) tenth = readMemory();
            }
            settle();
            after = readMemory();
        }
        settle();
        const MemoryReading deleted = readMemory();
        report(state, "base", base);
        report(state, "idle", idle);
        report(state, "deleted", deleted);
        reportCycles(state, cycles, idle, tenth, after);
    }
}

// The service's own share: the same cycles made raw (the client's HTTP
// requests and its sync login, then the connection closed), no client in
// the process (the one that recorded the exchange is gone).
// What the heap gains here the local service keeps (each token it issued,
// its bookkeeping of connections), not a client.
void BM_RawLoginMemory(benchmark::State& state) {
    const int cycles = cycleCount();
    for (auto _ : state) {
        Service service;
        const LoginExchange exchange = recordLogin(service.local);
        service.local.http().clearRequests();
        const int port = service.local.sync().port();
        settle();
        const MemoryReading base = readMemory();
        MemoryReading tenth;
        for (int cycle = 1; cycle <= cycles; ++cycle) {
            if (!rawHttpRequests(exchange) || !rawSyncLogin(port, exchange)) {
                state.SkipWithError("raw login failed");
                break;
            }
            service.local.http().clearRequests();
            if (cycle == cycles / 10) tenth = readMemory();
        }
        settle();
        const MemoryReading after = readMemory();
        report(state, "base", base);
        reportCycles(state, cycles, base, tenth, after);
    }
}

}  // namespace

BENCHMARK(BM_ClientMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLoginMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoginToConnect)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSyncLogin)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawHttpAndSyncLogin)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryPage)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawHistoryPage)->UseRealTime()->Unit(benchmark::kMicrosecond);

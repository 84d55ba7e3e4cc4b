// Memory under floods from the network, each beside the bound it must stay
// under: what a chat manager keeps of items of many tiny contents or
// attributes (one per sender, and again after a restart), how far a listener
// slower than the service lets received messages pile up while pages keep
// coming (asked for, or pushed unasked), what a flood of received media
// queues behind a stalled file store, what a flood of group events queues
// behind a slow details read, what notices naming many long queues leave
// behind, and what a flood of unsolicited pongs becomes. Bob's client stack runs on the bundled local
// service in this process; the heap in use (mallinfo2) is sampled every few
// milliseconds, and each figure is the growth over the heap just before the
// flood. The service is paced where it would otherwise buffer a whole flood
// itself. Not a timed benchmark: each runs once.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ApiClient.h"
#include "TQChatManagerListener.h"
#include "TQConnectionListener.h"
#include "TQLogCallbackInterface.h"
#include "chat/TQChatManager.h"
#include "chat/TQConversationPrivate.h"
#include "fixtures/ClientHarness.h"
#include "fixtures/LocalHttpHold.h"
#include "fixtures/LoopbackItems.h"
#include "foundation/TQCoreLog.h"
#include "messagebody.pb.h"
#include "protocol/Parser.h"
#include "protocol/SyncThrottle.h"
#include "social/TQGroupManager.h"

using namespace quorlin;
using namespace quorlin::test;
using namespace quorlin::bench;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

double heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// The highest heap in use while it runs, and the highest count a probe
// (when given) answered.
class PeakSampler {
public:
    explicit PeakSampler(std::function<double()> probe = nullptr)
        : mProbe(std::move(probe)), mPeak(heapInUse()), mThread([this] { run(); }) {}
    ~PeakSampler() {
        mStop = true;
        mThread.join();
    }
    PeakSampler(const PeakSampler&) = delete;
    PeakSampler& operator=(const PeakSampler&) = delete;
    double peak() const { return mPeak.load(); }
    double peakProbe() const { return mPeakProbe.load(); }

private:
    void run() {
        while (!mStop) {
            const double now = heapInUse();
            if (now > mPeak.load()) mPeak = now;
            if (mProbe) {
                const double probed = mProbe();
                if (probed > mPeakProbe.load()) mPeakProbe = probed;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    const std::function<double()> mProbe;
    std::atomic<bool> mStop{false};
    std::atomic<double> mPeak;
    std::atomic<double> mPeakProbe{0};
    std::thread mThread;
};

// Settles the workers and gives back what the allocator can, before a reading.
// The logger keeps the buffers a burst of lines grew (within its budget)
// until it has written a run of quiet batches on each of them (8 on each of
// the two it alternates): twenty quiet lines, each flushed, end that run, so
// a reading holds what the client keeps of a flood, not the logger's
// buffers of its trace.
double settledHeap() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 20; ++i) {
        TQCoreLog::getInstance()->warn() << "flood_bench: settling";
        TQCoreLog::getInstance()->flush(std::chrono::seconds(10));
    }
    malloc_trim(0);
    return heapInUse();
}

// Waits until the listener has heard the message ids (or the limit passed).
class Heard : public TQChatManagerListener {
public:
    void onReceiveMessages(const std::vector<std::shared_ptr<TQMessage>>& messages) override {
        const int delay = mDelayMs.load();
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        std::lock_guard<std::mutex> lock(mMutex);
        mCount += messages.size();
        mCond.notify_all();
    }
    bool waitFor(std::uint64_t n, std::chrono::seconds limit = std::chrono::seconds(600)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, limit, [&] { return mCount >= n; });
    }
    void setDelay(int ms) { mDelayMs = ms; }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::uint64_t mCount = 0;
    std::atomic<int> mDelayMs{0};
};

// Counts log lines holding a text, and keeps the last.
class LogWatch : public TQLogCallbackInterface {
public:
    explicit LogWatch(std::string text) : mText(std::move(text)) { TQCoreLog::getInstance()->addLogCallback(this); }
    ~LogWatch() override { TQCoreLog::getInstance()->removeLogCallback(this); }
    void onLogCallback(const std::string& line) override {
        if (line.find(mText) == std::string::npos) return;
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCount;
        mLast = line;
    }
    std::uint64_t count() {
        TQCoreLog::getInstance()->flush(std::chrono::seconds(10));
        std::lock_guard<std::mutex> lock(mMutex);
        return mCount;
    }
    std::string last() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLast;
    }

private:
    const std::string mText;
    std::mutex mMutex;
    std::uint64_t mCount = 0;
    std::string mLast;
};

pb::Meta chatItem(std::uint64_t id, const pb::MessageBody& body, const pb::JID& from, const pb::JID& to) {
    pb::Meta meta = itemMeta(pb::Meta::CHAT, body, id, 1700000000000ULL + id);
    *meta.mutable_from() = from;
    *meta.mutable_to() = to;
    return meta;
}

pb::MessageBody bodyFromTo(const pb::JID& from, const pb::JID& to) {
    pb::MessageBody body;
    body.set_chattype(pb::MessageBody::CHAT);
    *body.mutable_from() = from;
    *body.mutable_to() = to;
    return body;
}

// Bob logged in to a local service of the process's own.
struct Bob {
    Bob() {
        stack = std::make_unique<UserStack>(service, "bob");
        stack->chat().addListener(&heard);
        if (stack->login() != 0) throw std::runtime_error("login failed");
        service.sync().setRecording(false);
    }
    ~Bob() { stack->chat().removeListener(&heard); }

    pb::JID user(const std::string& name) { return service.sync().names().user(name); }

    QuietLog log;  // first: outlives the stack
    LocalService service;
    Heard heard;
    std::unique_ptr<UserStack> stack;
};

// The parts every bound below is made of, besides the bound of the part a
// flood aims at:
// - the logger: a queue of up to 8 MiB of lines and a batch as large being
//   written, for the file and, once a log callback is registered, again for
//   the callbacks (TQCoreLog). Each frame of a flood is traced, so a flood
//   fills them.
constexpr double kLoggerBytes = 16 * kMiB;
constexpr double kLoggerWithCallbackBytes = 32 * kMiB;
// - what is in flight: frames the service has sent and the client not yet
//   read, the one being decoded and traced, a page being stored, and the
//   allocator's own share.
constexpr double kInFlightBytes = 8 * kMiB;

void reportBound(benchmark::State& state, const std::string& name, double growth, double bound) {
    state.counters[name + "_MiB"] = growth / kMiB;
    state.counters[name + "_bound_MiB"] = bound / kMiB;
    state.counters[name + "_within"] = growth <= bound ? 1 : 0;
}

// Pushes count frames (push(i) sends the i-th) in windows, each followed by
// a text bob must hear before the next window goes: the service buffers
// what it sends, so unpaced its own buffer would hold the whole flood. Paced,
// it holds one window, and what grows beyond that is the client's. Bob has
// heard nothing before.
template <class Push>
void pushInWindows(Bob& bob, int count, int window, Push push) {
    const pb::JID carol = bob.user("carol");
    const pb::JID me = bob.user("bob");
    std::uint64_t heard = 0;
    for (int i = 0; i < count; ++i) {
        if (!push(i)) throw std::runtime_error("push failed");
        if ((i + 1) % window != 0 && i + 1 != count) continue;
        ++heard;
        if (!bob.service.sync().pushItems("bob", {textItem(800000 + heard, carol, me, "window")}) ||
            !bob.heard.waitFor(heard, std::chrono::seconds(120)))
            throw std::runtime_error("window not heard");
    }
}

// ---- One item per sender of many tiny contents (Arg 0) or attributes (1)

// About 14 MiB of frame: inside the frame limit and the decoding budget
// (contents of shorter texts decode past it, and the frame is refused whole).
constexpr int kTinyContents = 1000000;
constexpr int kTinyExts = 900000;
constexpr int kSenders = 4;

pb::Meta tinyFlood(Bob& bob, int sender, bool exts) {
    const std::string name = "sender" + std::to_string(sender);
    pb::MessageBody body = bodyFromTo(bob.user(name), bob.user("bob"));
    if (exts) {
        pb::MessageBody_Content* content = body.add_contents();
        content->set_contenttype(pb::MessageBody_Content::TEXT);
        content->set_text("x");
        for (int i = 0; i < kTinyExts; ++i) {
            pb::KeyValue* ext = body.add_exts();
            ext->set_key(std::to_string(i));
            ext->set_type(pb::KeyValue::INT);
            ext->set_varint_value(i);
        }
    } else {
        for (int i = 0; i < kTinyContents; ++i) {
            pb::MessageBody_Content* content = body.add_contents();
            content->set_contenttype(pb::MessageBody_Content::TEXT);
            content->set_text("12345678");
        }
    }
    return chatItem(100 + static_cast<std::uint64_t>(sender), body, bob.user(name), bob.user("bob"));
}

void BM_FloodOfTinyParts(benchmark::State& state) {
    const bool exts = state.range(0) != 0;
    for (auto _ : state) {
        Bob bob;
        // The frames made first, and kept until the readings are done: the
        // service sends a copy of each.
        std::vector<std::string> frames;
        for (int sender = 0; sender < kSenders; ++sender)
            frames.push_back(syncPage(bareJid(bob.user("bob")), {tinyFlood(bob, sender, exts)}, 0, true));
        const double wire = static_cast<double>(frames.front().size());
        // Heard, and let go of: the receiving thread frees the decoded frame
        // only after the listener may have heard its item, so a text of
        // carol's that follows it is waited for too (frames are handled in
        // order). Carol's conversation is made by the first and keeps one
        // text after that.
        const pb::JID carol = bob.user("carol");
        const auto deliver = [&](std::size_t sender) {
            if (!bob.service.sync().push("bob", frames[sender]) ||
                !bob.service.sync().pushItems("bob", {textItem(800000 + sender, carol, bob.user("bob"), "after")}) ||
                !bob.heard.waitFor(2 * (sender + 1)))
                throw std::runtime_error("not heard");
        };
        const double base = settledHeap();
        double peak = 0;
        double first = 0;
        {
            PeakSampler sampler;
            // One at a time: the service holds one frame. The first sender's
            // share holds what any first large frame leaves (the parser's
            // buffer, the store's cache); each further one adds its own.
            deliver(0);
            first = settledHeap();
            for (std::size_t sender = 1; sender < frames.size(); ++sender) deliver(sender);
            bob.stack->flushCallbacks();
            peak = sampler.peak();
        }
        const double kept = settledHeap();
        // A restart: the conversations and their latest messages come from
        // the store.
        bob.stack->logout();
        const double loggedOut = settledHeap();
        double restartPeak = 0;
        {
            PeakSampler sampler;
            if (bob.stack->login() != 0) throw std::runtime_error("login failed");
            const auto conversations = bob.stack->chat().loadAllConversationsFromDB();
            if (conversations.size() != kSenders + 1) throw std::runtime_error("conversations lost");
            for (const auto& conversation : conversations)
                if (!conversation->latestMessage()) throw std::runtime_error("latest lost");
            restartPeak = sampler.peak();
        }
        const double restarted = settledHeap();
        frames.clear();
        state.counters["frame_MiB"] = wire / kMiB;
        // Decoding a frame may take up to the parser's budget for it.
        reportBound(state, "peak", peak - base,
                    static_cast<double>(protocol::Parser::decodeAllowance(static_cast<std::size_t>(wire))) +
                        4 * wire + kLoggerBytes + kInFlightBytes);
        state.counters["first_sender_MiB"] = (first - base) / kMiB;
        // What each further sender leaves: its message as the conversation
        // keeps it (a small one whole, a large one by name).
        reportBound(state, "kept_per_sender", (kept - first) / (kSenders - 1),
                    static_cast<double>(TQConversationPrivate::kMaxKeptLatestBytes) + 256 * 1024);
        reportBound(state, "restart_peak", restartPeak - loggedOut, 16 * kMiB);
        state.counters["restart_kept_MiB"] = (restarted - loggedOut) / kMiB;
    }
}

// ---- Pages behind a slow listener

constexpr std::uint64_t kPages = 800;
constexpr std::uint64_t kPageItems = 50;
constexpr std::size_t kItemText = 8 * 1024;

// QUORLIN_BENCH_LISTENER_MS sets the listener's time a call (default 20; the
// figures of 300 ms take 4 minutes).
int listenerDelayMs() {
    const char* set = std::getenv("QUORLIN_BENCH_LISTENER_MS");
    return set ? std::atoi(set) : 20;
}

// Page `number` of the flood: kPageItems texts of kItemText bytes from carol.
std::vector<pb::Meta> floodPage(const pb::JID& carol, const pb::JID& queue, std::uint64_t number) {
    const std::string text(kItemText, 't');
    std::vector<pb::Meta> metas;
    for (std::uint64_t i = 0; i < kPageItems; ++i) {
        pb::MessageBody body = bodyFromTo(carol, queue);
        pb::MessageBody_Content* content = body.add_contents();
        content->set_contenttype(pb::MessageBody_Content::TEXT);
        content->set_text(text);
        metas.push_back(chatItem(1000000 + number * kPageItems + i, body, carol, queue));
    }
    return metas;
}

void BM_PagesBehindASlowListener(benchmark::State& state) {
    for (auto _ : state) {
        Bob bob;
        LogWatch held("held back");
        const pb::JID queue = bob.user("bob");
        const pb::JID carol = bob.user("carol");
        // Pages made as they are asked for: the service's share stays one page.
        std::atomic<std::uint64_t> served{0};
        bob.service.sync().setResponder([&](const ReceivedFrame& frame) -> LoopbackSyncServer::Reply {
            if (!frame.isQueueRequest() || frame.user != "bob") return std::nullopt;
            const std::uint64_t page = frame.sync.has_key() ? frame.sync.key() : 0;
            const std::vector<pb::Meta> metas = floodPage(carol, queue, page);
            ++served;
            const bool last = page + 1 == kPages;
            return LoopbackSyncServer::Reply({syncPage(queue, metas, last ? 0 : page + 1, last)});
        });
        bob.heard.setDelay(listenerDelayMs());
        const double base = settledHeap();
        double peak = 0;
        const auto start = std::chrono::steady_clock::now();
        {
            PeakSampler sampler;
            bob.service.sync().push("bob", notice(queue));
            if (!bob.heard.waitFor(kPages * kPageItems, std::chrono::seconds(3600)))
                throw std::runtime_error("not heard");
            peak = sampler.peak();
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bob.service.sync().setResponder(nullptr);
        state.counters["flood_MiB"] = static_cast<double>(kPages * kPageItems * kItemText) / kMiB;
        state.counters["page_MiB"] = static_cast<double>(kPageItems * kItemText) / kMiB;
        state.counters["pages_served"] = static_cast<double>(served.load());
        state.counters["holds"] = static_cast<double>(held.count());
        state.counters["listener_ms"] = listenerDelayMs();
        state.counters["seconds"] = seconds;
        // What waits for the listener, one page in flight and the store's
        // and the allocator's share.
        reportBound(state, "peak", peak - base,
                    static_cast<double>(TQChatManager::kMaxWaitingBytes) + kLoggerWithCallbackBytes + kInFlightBytes);
    }
}

// ---- Pages pushed unasked behind a slow listener

// The same flood, pushed by the service without a request: each page goes
// once the connection has taken everything before it, so the service holds
// one page beyond what its socket holds, and what grows beyond that is the
// client's. The callback thread's queue is sampled with the heap.
void BM_PushedPagesBehindASlowListener(benchmark::State& state) {
    for (auto _ : state) {
        Bob bob;
        LogWatch held("held back");
        const pb::JID queue = bob.user("bob");
        const pb::JID carol = bob.user("carol");
        const auto page = [&](std::uint64_t number) { return floodPage(carol, queue, number); };
        bob.heard.setDelay(listenerDelayMs());
        const auto callbacks = bob.stack->session().connection().callbackQueue();
        const double base = settledHeap();
        double peak = 0;
        double peakTasks = 0;
        std::uint64_t waits = 0;  // pages that waited for the connection to take the one before
        const auto start = std::chrono::steady_clock::now();
        {
            PeakSampler sampler([&callbacks] { return static_cast<double>(callbacks->taskCount()); });
            for (std::uint64_t number = 0; number < kPages; ++number) {
                if (bob.service.sync().unsent("bob") != 0) ++waits;
                if (!bob.service.sync().waitForUnsentAtMost("bob", 0, std::chrono::seconds(3600)) ||
                    !bob.service.sync().pushItems("bob", page(number)))
                    throw std::runtime_error("push failed");
            }
            if (!bob.heard.waitFor(kPages * kPageItems, std::chrono::seconds(3600)))
                throw std::runtime_error("not heard");
            peak = sampler.peak();
            peakTasks = sampler.peakProbe();
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["flood_MiB"] = static_cast<double>(kPages * kPageItems * kItemText) / kMiB;
        state.counters["page_MiB"] = static_cast<double>(kPageItems * kItemText) / kMiB;
        state.counters["pushes_waited"] = static_cast<double>(waits);
        state.counters["holds"] = static_cast<double>(held.count());
        state.counters["peak_tasks"] = peakTasks;
        state.counters["listener_ms"] = listenerDelayMs();
        state.counters["seconds"] = seconds;
        reportBound(state, "peak", peak - base,
                    static_cast<double>(TQChatManager::kMaxWaitingBytes) + kLoggerWithCallbackBytes + kInFlightBytes);
    }
}

// ---- Received media behind a stalled file store

constexpr int kMedia = 300;

void BM_ReceivedMediaBehindAStalledFileStore(benchmark::State& state) {
    for (auto _ : state) {
        Bob bob;
        LogWatch dropped("thumbnail downloads of received messages dropped");
        const pb::JID carol = bob.user("carol");
        std::vector<pb::Meta> items;
        for (int i = 0; i < kMedia; ++i) {
            pb::MessageBody body = bodyFromTo(carol, bob.user("bob"));
            pb::MessageBody_Content* content = body.add_contents();
            content->set_contenttype(i % 3 == 0   ? pb::MessageBody_Content::IMAGE
                                     : i % 3 == 1 ? pb::MessageBody_Content::VIDEO
                                                  : pb::MessageBody_Content::VOICE);
            content->set_remotepath(bob.service.http().url("/org/app/chatfiles/f" + std::to_string(i)));
            content->set_thumbnailremotepath(content->remotepath());
            content->set_secretkey("s");
            content->set_displayname("m.bin");
            items.push_back(chatItem(5000 + static_cast<std::uint64_t>(i), body, carol, bob.user("bob")));
        }
        HeldRoute held(bob.service.http(), "GET", "/{org}/{app}/chatfiles/{id}", HttpReply::bytes(200, "t"));
        const double base = settledHeap();
        if (!bob.service.sync().pushItems("bob", items)) throw std::runtime_error("push failed");
        if (!bob.heard.waitFor(kMedia)) throw std::runtime_error("not heard");
        bob.stack->flushCallbacks();
        const double queued = settledHeap();
        held.waitForArrivals(2);
        state.counters["received"] = kMedia;
        state.counters["fetching"] = static_cast<double>(held.arrivals().size());
        state.counters["dropped_lines"] = static_cast<double>(dropped.count());
        state.counters["queued_bound"] = TQChatManager::kMaxQueuedReceiptDownloads;
        state.SetLabel(dropped.last());
        reportBound(state, "queued_heap", queued - base, 8 * kMiB);
        held.release();
    }
}

// ---- Group events behind a slow details read

constexpr int kGroupEvents = 2000;
constexpr std::size_t kReasonBytes = 64 * 1024;
// Frames of about 64 KiB the service holds at once.
constexpr int kWindow = 16;

// Applications to join groups bob does not know: each asks the service for
// the group's details, which take 500 ms an answer, while the events come
// in at the network's rate.
void BM_GroupEventsBehindASlowDetailsRead(benchmark::State& state) {
    for (auto _ : state) {
        Bob bob;
        bob.service.http().route("GET", "/{org}/{app}/chatgroups/{id}", [](const RecordedRequest&) {
            return HttpReply::json(404, "{\"error\":\"resource_not_found\"}").after(std::chrono::milliseconds(500));
        });
        const std::string reason(kReasonBytes, 'r');
        const double base = settledHeap();
        double peak = 0;
        TQGroupManager::EventBacklog backlog;
        {
            PeakSampler sampler;
            pushInWindows(bob, kGroupEvents, kWindow, [&](int i) {
                return bob.service.sync().pushMucEvent(
                    "bob", mucEvent("a" + std::to_string(i), pb::MUCBody::APPLY, "carol", {}, reason));
            });
            backlog = bob.stack->groups().eventBacklog();
            peak = sampler.peak();
        }
        state.counters["events"] = kGroupEvents;
        state.counters["flood_MiB"] = static_cast<double>(kGroupEvents) * kReasonBytes / kMiB;
        state.counters["waiting_events"] = static_cast<double>(backlog.events);
        state.counters["waiting_MiB"] = static_cast<double>(backlog.bytes) / kMiB;
        reportBound(state, "peak", peak - base,
                    static_cast<double>(TQGroupManager::kMaxQueuedEventBytes) + kLoggerBytes + kInFlightBytes);
    }
}

// ---- Notices naming many queues

constexpr int kQueueNames = 2000;
constexpr std::size_t kQueueNameBytes = 64 * 1024;

// Every notice names a queue of the server's choosing, with a long name,
// and the server never answers the requests they cause: what the client
// keeps of them is its throttle table.
void BM_NoticesNamingManyQueues(benchmark::State& state) {
    for (auto _ : state) {
        Bob bob;
        std::atomic<std::uint64_t> asked{0};
        bob.service.sync().setResponder([&](const ReceivedFrame& frame) -> LoopbackSyncServer::Reply {
            if (!frame.isQueueRequest() || frame.sync.queue().name().size() < kQueueNameBytes) return std::nullopt;
            ++asked;
            return std::vector<std::string>();
        });
        const double base = settledHeap();
        double peak = 0;
        {
            PeakSampler sampler;
            pushInWindows(bob, kQueueNames, kWindow, [&](int i) {
                std::string name = "q" + std::to_string(i) + "-";
                name.resize(kQueueNameBytes, 'x');
                return bob.service.sync().push("bob", notice(bob.user(name)));
            });
            peak = sampler.peak();
        }
        const double kept = settledHeap();
        bob.service.sync().setResponder(nullptr);
        state.counters["notices"] = kQueueNames;
        state.counters["names_MiB"] = static_cast<double>(kQueueNames) * kQueueNameBytes / kMiB;
        state.counters["requests_seen"] = static_cast<double>(asked.load());
        // The throttle table: its names and entries, with as much again
        // for the allocator's rounding.
        const double table = 2.0 * protocol::SyncThrottle::kMaxNameBytes + 1 * kMiB;
        reportBound(state, "peak", peak - base, table + kLoggerBytes + kInFlightBytes);
        reportBound(state, "kept", kept - base, table);
    }
}

// ---- Unsolicited pongs while the callback thread is busy

constexpr int kPongs = 20000;

class PongRounds : public TQConnectionListener {
public:
    void onConnect() override {}
    void onDisconnect(std::shared_ptr<TQError>) override {}
    void onPong() override { ++rounds; }
    std::atomic<std::uint64_t> rounds{0};
};

void BM_UnsolicitedPongs(benchmark::State& state) {
    for (auto _ : state) {
        Bob bob;
        PongRounds rounds;
        bob.stack->session().connection().addConnectionListener(&rounds);
        bob.stack->flushCallbacks();
        const std::uint64_t before = rounds.rounds;
        std::promise<void> hold;
        std::shared_future<void> released = hold.get_future().share();
        bob.stack->session().connection().callbackQueue()->addTask([released] { released.wait(); });
        std::string pongs;
        for (int i = 0; i < kPongs; ++i) pongs += pong();
        bob.stack->configs().setRequireDeliveryAck(true);
        const pb::JID carol = bob.user("carol");
        pb::MessageBody body = bodyFromTo(carol, bob.user("bob"));
        pb::MessageBody_Content* content = body.add_contents();
        content->set_contenttype(pb::MessageBody_Content::TEXT);
        content->set_text("after the pongs");
        bob.service.sync().setRecording(true);
        bob.service.sync().push("bob", pongs);
        bob.service.sync().pushItems("bob", {chatItem(9000, body, carol, bob.user("bob"))});
        // Its delivery acknowledgement: every pong before it was handled.
        bob.service.sync().waitForItems("bob", pb::Meta::CHAT, 1, std::chrono::seconds(60));
        hold.set_value();
        bob.stack->flushCallbacks();
        bob.stack->session().connection().removeConnectionListener(&rounds);
        state.counters["pongs"] = kPongs;
        state.counters["listener_rounds"] = static_cast<double>(rounds.rounds - before);
    }
}

}  // namespace

BENCHMARK(BM_FloodOfTinyParts)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PagesBehindASlowListener)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushedPagesBehindASlowListener)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceivedMediaBehindAStalledFileStore)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupEventsBehindASlowDetailsRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoticesNamingManyQueues)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnsolicitedPongs)->Iterations(1)->Unit(benchmark::kMillisecond);

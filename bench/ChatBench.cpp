// Sending through the chat manager: a text message handed to sendMessage
// until its success callback, over the loopback sync server (the
// acknowledgement round trip, the conversation and the stored row included),
// by the chat manager itself and through the exported API (a TQClient),
// beside a raw loopback TCP ping-pong of frames of the same sizes: the item
// frame one way, the acknowledgement frame back. Bursts: 10,000 messages
// handed to sendMessage back to back until every callback fired, beside a
// raw pipelined exchange of as many frames of the same sizes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ApiClient.h"
#include "RawLoopback.h"
#include "RawSqlite.h"
#include "TQCallback.h"
#include "TQChatManagerListener.h"
#include "TQMessage.h"
#include "TQMessageBody.h"
#include "fixtures/ClientHarness.h"
#include "fixtures/LoopbackItems.h"
#include "fixtures/TempDir.h"
#include "protocol/MessageNodes.h"
#include "store/TQMessageJson.h"

using namespace quorlin;
using namespace quorlin::test;
using namespace quorlin::bench;

namespace {

const std::string kText(100, 't');

// Counts success callbacks; the sender waits for the next one.
class Completions {
public:
    void done() {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCount;
        mCond.notify_all();
    }
    bool waitFor(std::uint64_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::seconds(30), [&] { return mCount >= n; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    std::uint64_t mCount = 0;
};

// Alice logged in to the local service.
struct SendSetup {
    explicit SendSetup(bool recording) {
        service.sync().setRecording(recording);
        alice = std::make_unique<UserStack>(service, "alice");
        if (alice->login() != 0) throw std::runtime_error("login failed");
    }

    QuietLog log;  // first: outlives the stack
    LocalService service;
    std::unique_ptr<UserStack> alice;
};

std::shared_ptr<TQMessage> textTo(const std::string& to) {
    auto message = TQMessage::createSendMessage("", to, std::make_shared<TQTextMessageBody>(kText), TQMessage::SINGLE);
    message->setAttribute("origin", std::string("mobile"));
    return message;
}

std::shared_ptr<TQMessage> commandTo(const std::string& to) {
    auto body = std::make_shared<TQCmdMessageBody>("refresh");
    body->setParams({{"payload", std::string(80, 'p')}});
    auto message = TQMessage::createSendMessage("", to, body, TQMessage::SINGLE);
    message->setAttribute("origin", std::string("mobile"));
    return message;
}

// Sizes of the frames one send exchanges: measured on a real one, whose
// login frame and item frame are kept.
struct FrameSizes {
    std::size_t item = 0;
    std::size_t ack = 0;
    std::string loginFrame;
    std::string itemFrame;
};

FrameSizes measureFrameSizes(bool command = false) {
    SendSetup setup(true);
    Completions completions;
    TQCallbackObserverHandle handle;
    auto message = command ? commandTo("bob") : textTo("bob");
    message->setCallback(std::make_shared<TQCallback>(
        handle, [&] { return completions.done(), true; }, nullptr, nullptr));
    setup.alice->chat().sendMessage(message);
    if (!completions.waitFor(1)) throw std::runtime_error("no acknowledgement");
    FrameSizes sizes;
    for (const ReceivedFrame& frame : setup.service.sync().itemsOf("alice", pb::Meta::CHAT)) {
        sizes.item = frame.bytes.size();
        sizes.itemFrame = frame.bytes;
    }
    for (const ReceivedFrame& frame : setup.service.sync().framesOf("alice"))
        if (frame.isProvision() && sizes.loginFrame.empty()) sizes.loginFrame = frame.bytes;
    sizes.ack = itemAck(1, 2).size();
    return sizes;
}

// Messages to bob, one at a time, each sent once the last one's success
// callback ran: a text message (appended to its conversation, its row
// updated once acknowledged) or a command message (kept nowhere).
void sendOneByOne(benchmark::State& state, TQChatManagerInterface& chat, bool command) {
    Completions completions;
    TQCallbackObserverHandle handle;
    auto callback = std::make_shared<TQCallback>(
        handle, [&] { return completions.done(), true; }, nullptr, nullptr);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        auto message = command ? commandTo("bob") : textTo("bob");
        message->setCallback(callback);
        chat.sendMessage(message);
        if (!completions.waitFor(++sent)) {
            state.SkipWithError("no acknowledgement");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}

// Through the chat manager of the client harness.
void BM_SendWithAck(benchmark::State& state, bool command) {
    SendSetup setup(false);
    sendOneByOne(state, setup.alice->chat(), command);
}

// The same through the exported API: alice is a TQClient logged in to the
// local service, and each round is TQChatManagerInterface::sendMessage
// until the success callback ran.
void BM_ApiSendWithAck(benchmark::State& state, bool command) {
    QuietLog log;  // until the client sets its own
    LocalService service;
    service.sync().setRecording(false);
    ApiUser alice("alice");
    if (alice.login() != 0) {
        state.SkipWithError("login failed");
        return;
    }
    sendOneByOne(state, alice.client().getChatManager(), command);
}

// ---- The baseline: frames over a loopback TCP connection, one in flight.

void BM_RawLoopbackPingPong(benchmark::State& state) {
    static const FrameSizes sizes = measureFrameSizes();
    int port = 0;
    const int listener = listenLoopback(port);
    const std::string ack = frameOf(sizes.ack);
    std::thread server([listener, &ack] {
        const int fd = ::accept(listener, nullptr, nullptr);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::string buffer;
        while (readFrameOf(fd, buffer) && writeAll(fd, ack)) {
        }
        ::close(fd);
    });
    const int fd = connectLoopback(port);
    if (fd < 0) throw std::runtime_error("cannot connect");
    const std::string item = frameOf(sizes.item);
    std::string buffer;
    std::int64_t trips = 0;
    for (auto _ : state) {
        if (!writeAll(fd, item) || !readFrameOf(fd, buffer)) {
            state.SkipWithError("connection lost");
            break;
        }
        ++trips;
    }
    ::close(fd);
    server.join();
    ::close(listener);
    state.SetItemsProcessed(trips);
    state.counters["item_bytes"] = static_cast<double>(sizes.item);
    state.counters["ack_bytes"] = static_cast<double>(sizes.ack);
}

// The loopback sync server's own share of a round trip: a raw socket logs
// in with the login frame the client sent, then sends the client's item
// frame again and again (a fresh meta id each time, so each is routed to
// bob's queue as a new message), each until the acknowledgement is read.
void BM_RawItemToLoopbackServer(benchmark::State& state) {
    static const FrameSizes sizes = measureFrameSizes();
    LocalService service;
    service.sync().setRecording(false);
    const int fd = connectLoopback(service.sync().port());
    std::string buffer;
    if (fd < 0 || !writeAll(fd, sizes.loginFrame) || !readFrameOf(fd, buffer))
        throw std::runtime_error("raw login failed");
    pb::MSync envelope;
    pb::CommSyncUL upload;
    if (!envelope.ParseFromArray(sizes.itemFrame.data() + 4, static_cast<int>(sizes.itemFrame.size() - 4)) ||
        !upload.ParseFromString(envelope.payload()))
        throw std::runtime_error("unreadable item frame");
    std::uint64_t metaId = upload.meta().id();
    std::int64_t trips = 0;
    for (auto _ : state) {
        upload.mutable_meta()->set_id(++metaId);
        envelope.set_payload(upload.SerializeAsString());
        if (!writeAll(fd, frame(envelope)) || !readFrameOf(fd, buffer)) {
            state.SkipWithError("connection lost");
            break;
        }
        ++trips;
    }
    ::close(fd);
    state.SetItemsProcessed(trips);
}

// ---- Bursts: messages handed over back to back

constexpr int kBurst = 10000;

// Seconds per message, shown as the time a message costs.
benchmark::Counter perMessage(std::uint64_t messages) {
    return benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Each round hands kBurst messages to bob to sendMessage, one call after the
// other, and ends once every success callback ran.
void sendBurst(benchmark::State& state, TQChatManagerInterface& chat, bool command) {
    Completions completions;
    TQCallbackObserverHandle handle;
    auto callback = std::make_shared<TQCallback>(
        handle, [&] { return completions.done(), true; }, nullptr, nullptr);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            auto message = command ? commandTo("bob") : textTo("bob");
            message->setCallback(callback);
            chat.sendMessage(message);
        }
        sent += kBurst;
        if (!completions.waitFor(sent)) {
            state.SkipWithError("not every message was acknowledged");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.counters["per_message"] = perMessage(sent);
}

// Through the exported API, as BM_ApiSendWithAck.
void BM_ApiSendBurst(benchmark::State& state, bool command) {
    QuietLog log;
    LocalService service;
    service.sync().setRecording(false);
    ApiUser alice("alice");
    if (alice.login() != 0) {
        state.SkipWithError("login failed");
        return;
    }
    sendBurst(state, alice.client().getChatManager(), command);
}

// The baseline: kBurst frames of the item's size written back to back on a
// loopback TCP connection by one thread while another reads as many
// acknowledgement frames, which a third answers each item with as it reads
// it: one write a frame on each side, as the client and a server make them.
void BM_RawLoopbackPipelined(benchmark::State& state, bool command) {
    const FrameSizes sizes = measureFrameSizes(command);
    int port = 0;
    const int listener = listenLoopback(port);
    const std::string ack = frameOf(sizes.ack);
    std::thread server([listener, &ack] {
        const int fd = ::accept(listener, nullptr, nullptr);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::string buffer;
        while (readFrameOf(fd, buffer) && writeAll(fd, ack)) {
        }
        ::close(fd);
    });
    const int fd = connectLoopback(port);
    if (fd < 0) throw std::runtime_error("cannot connect");
    const std::string item = frameOf(sizes.item);
    std::string buffer;
    std::uint64_t exchanged = 0;
    for (auto _ : state) {
        std::thread writer([fd, &item] {
            for (int i = 0; i < kBurst; ++i)
                if (!writeAll(fd, item)) return;
        });
        int read = 0;
        while (read < kBurst && readFrameOf(fd, buffer)) ++read;
        writer.join();
        if (read < kBurst) {
            state.SkipWithError("connection lost");
            break;
        }
        exchanged += kBurst;
    }
    ::shutdown(fd, SHUT_WR);
    server.join();
    ::close(fd);
    ::close(listener);
    state.SetItemsProcessed(static_cast<std::int64_t>(exchanged));
    state.counters["per_message"] = perMessage(exchanged);
}

// The loopback sync server's own share of a burst: a raw socket logged in
// with the client's login frame writes kBurst of the client's item frames
// (fresh meta ids, so each is routed to bob's queue) back to back while
// another thread reads the acknowledgements.
void BM_RawBurstToLoopbackServer(benchmark::State& state, bool command) {
    const FrameSizes sizes = measureFrameSizes(command);
    LocalService service;
    service.sync().setRecording(false);
    const int fd = connectLoopback(service.sync().port());
    std::string buffer;
    if (fd < 0 || !writeAll(fd, sizes.loginFrame) || !readFrameOf(fd, buffer))
        throw std::runtime_error("raw login failed");
    pb::MSync envelope;
    pb::CommSyncUL upload;
    if (!envelope.ParseFromArray(sizes.itemFrame.data() + 4, static_cast<int>(sizes.itemFrame.size() - 4)) ||
        !upload.ParseFromString(envelope.payload()))
        throw std::runtime_error("unreadable item frame");
    std::uint64_t metaId = upload.meta().id();
    std::uint64_t exchanged = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> frames;
        frames.reserve(kBurst);
        for (int i = 0; i < kBurst; ++i) {
            upload.mutable_meta()->set_id(++metaId);
            envelope.set_payload(upload.SerializeAsString());
            frames.push_back(frame(envelope));
        }
        state.ResumeTiming();
        std::thread writer([fd, &frames] {
            for (const std::string& bytes : frames)
                if (!writeAll(fd, bytes)) return;
        });
        int read = 0;
        while (read < kBurst && readFrameOf(fd, buffer)) ++read;
        writer.join();
        if (read < kBurst) {
            state.SkipWithError("connection lost");
            break;
        }
        exchanged += kBurst;
    }
    ::close(fd);
    state.SetItemsProcessed(static_cast<std::int64_t>(exchanged));
    state.counters["per_message"] = perMessage(exchanged);
}

// ---- Receiving: 1000 one-to-one texts from alice to bob a round, in pages

constexpr int kPage = 1000;

// The page as the protocol client hands it over: fresh ids every round.
std::vector<std::unique_ptr<protocol::Message>> textPage(long round) {
    const ServiceNames names;
    std::vector<std::unique_ptr<protocol::Message>> page;
    page.reserve(kPage);
    for (int i = 0; i < kPage; ++i) {
        const std::uint64_t id = 1000000 + static_cast<std::uint64_t>(round) * kPage + i;
        pb::Meta item = textItem(id, names.user("alice"), names.user("bob"), kText);
        item.set_timestamp(1700000000000ULL + id);
        page.push_back(std::make_unique<protocol::Message>(item));
    }
    return page;
}

// Bob logged in to the local service (his session idle meanwhile).
struct ReceiveSetup {
    ReceiveSetup() {
        bob = std::make_unique<UserStack>(service, "bob");
        if (bob->login() != 0) throw std::runtime_error("login failed");
    }
    std::string file() const { return bob->workPath() + "/quorlinDB/bob.db"; }

    QuietLog log;
    LocalService service;
    std::unique_ptr<UserStack> bob;
};

// Counts what reaches the application: the rows announced to it.
class HeardCounter : public TQChatManagerListener {
public:
    void onReceiveMessages(const std::vector<std::shared_ptr<TQMessage>>& messages) override {
        heard += static_cast<long>(messages.size());
    }
    std::atomic<long> heard{0};
};

// Rows delivered per second: handleMessages with the round's rows in pages
// of range(0), each call converting the items, dropping none, storing the
// rows in one commit synced before it returns and posting their
// announcement, then the wait until the listener on the callback thread
// heard every row of the round.
void BM_ReceivePage(benchmark::State& state) {
    ReceiveSetup setup;
    HeardCounter listener;
    setup.bob->chat().addListener(&listener);
    const auto pageRows = static_cast<std::size_t>(state.range(0));
    long round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<protocol::Message>> page = textPage(round++);
        std::vector<std::vector<protocol::Message*>> pages;
        for (std::size_t i = 0; i < page.size(); ++i) {
            if (i % pageRows == 0) pages.emplace_back();
            pages.back().push_back(page[i].get());
        }
        state.ResumeTiming();
        for (std::vector<protocol::Message*>& items : pages) setup.bob->chat().handleMessages(items);
        if (!setup.bob->flushCallbacks()) state.SkipWithError("callbacks not delivered");
    }
    setup.bob->chat().removeListener(&listener);
    if (setup.bob->database().messagesCount("alice") != static_cast<int>(round * kPage) ||
        listener.heard.load() != round * kPage)
        state.SkipWithError("rows missing");
    state.SetItemsProcessed(state.iterations() * kPage);
}

// The rows of textPage(round) as the library stores them, their stored
// text made beforehand.
std::vector<RawRow> rawPage(long round) {
    std::vector<RawRow> rows;
    for (int i = 0; i < kPage; ++i) {
        const std::string id = std::to_string(1000000 + round * kPage + i);
        auto message = TQMessage::createReceiveMessage("alice", "bob", std::make_shared<TQTextMessageBody>(kText),
                                                       TQMessage::SINGLE, id);
        rows.push_back({id, messageToJson(*message, true), 1700000000000LL + round * kPage + i});
    }
    return rows;
}

// The baseline: the same rows (their stored text made beforehand, as the
// library writes it) through one prepared sqlite3 insert in one
// transaction, into bob's own file.
void BM_RawInsertPage(benchmark::State& state) {
    ReceiveSetup setup;
    RawFile raw(setup.file());
    RawInsert insert(raw);
    long round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<RawRow> rows = rawPage(round++);
        state.ResumeTiming();
        if (!insert.insertRows("alice", rows)) state.SkipWithError("insert failed");
    }
    state.SetItemsProcessed(state.iterations() * kPage);
}

// The durable baseline: the same rows in transactions of range(0) rows,
// each commit synced to disk before it returns (one sync a page).
void BM_RawInsertDurablePages(benchmark::State& state) {
    ReceiveSetup setup;
    RawFile raw(setup.file());
    RawInsert insert(raw);
    const auto pageRows = static_cast<std::size_t>(state.range(0));
    long round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<RawRow> rows = rawPage(round++);
        state.ResumeTiming();
        if (!insert.insertDurablePages("alice", rows, pageRows)) state.SkipWithError("insert failed");
    }
    state.SetItemsProcessed(state.iterations() * kPage);
}

}  // namespace

BENCHMARK_CAPTURE(BM_SendWithAck, text, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SendWithAck, command, true)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ApiSendWithAck, text, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ApiSendWithAck, command, true)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLoopbackPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawItemToLoopbackServer)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ApiSendBurst, command, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApiSendBurst, text, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawLoopbackPipelined, command, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawLoopbackPipelined, text, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawBurstToLoopbackServer, command, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawBurstToLoopbackServer, text, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceivePage)->Arg(kPage)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInsertPage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInsertDurablePages)->Arg(kPage)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);

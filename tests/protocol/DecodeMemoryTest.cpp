// What one received frame may make the protocol client allocate. The worst
// shapes pack the most decoded objects into the fewest wire bytes (empty
// list elements, elements whose every part is present and empty); each is
// fed to the client once at the largest size it accepts and once just past
// it, while every allocation of the program is metered.
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "Hex.h"
#include "fixtures/LoopbackSyncServer.h"
#include "fixtures/ProtocolRecorders.h"
#include "messagebody.pb.h"
#include "protocol/ChatClient.h"
#include "protocol/DecodeEstimate.h"
#include "protocol/MucNodes.h"

// ---- The meter: every operator new of the program goes through here.
namespace {

std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};

void* meteredAlloc(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    const long long live = gLive += static_cast<long long>(malloc_usable_size(p));
    long long peak = gPeak.load();
    while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
    }
    return p;
}

void meteredFree(void* p) noexcept {
    if (!p) return;
    gLive -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}

// The most the program held at once, above what it held when started.
class PeakMeter {
public:
    PeakMeter() : mBase(gLive.load()) { gPeak = mBase; }
    long long peak() const { return gPeak.load() - mBase; }

private:
    long long mBase;
};

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return meteredAlloc(size); }
void* operator new[](std::size_t size) { return meteredAlloc(size); }
void operator delete(void* p) noexcept { meteredFree(p); }
void operator delete[](void* p) noexcept { meteredFree(p); }
void operator delete(void* p, std::size_t) noexcept { meteredFree(p); }
void operator delete[](void* p, std::size_t) noexcept { meteredFree(p); }
#pragma GCC diagnostic pop

namespace quorlin::protocol {
namespace {

using test::unhex;

std::string repeated(const std::string& element, std::size_t n) {
    std::string out;
    out.reserve(element.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += element;
    return out;
}

// A length-delimited field of a one-byte tag.
std::string field(unsigned char tag, const std::string& value) {
    std::string out(1, static_cast<char>(tag));
    for (std::size_t n = value.size(); ; n >>= 7) {
        out.push_back(static_cast<char>(n >= 0x80 ? (n & 0x7F) | 0x80 : n));
        if (n < 0x80) break;
    }
    return out + value;
}

// A sync page of one item of namespace ns.
std::string onePage(pb::Meta::NameSpace ns, const std::string& payload) {
    pb::Meta meta;
    meta.set_ns(ns);
    meta.set_payload(payload);
    return field(0x22, meta.SerializeAsString());
}

struct Shape {
    const char* name;
    pb::MSync_Command command;
    std::function<std::string(std::size_t)> body;  // the body with n elements
};

// Every part of a content present and empty: its strings and both sizes.
const std::string kEmptiedContent =
    field(0x22, unhex("12 00 2A 00 32 00 3A 00 42 00 52 00 6A 00 72 00 7A 00 82 01 00 92 01 00"));
// An address whose four parts are present and empty.
const std::string kEmptiedAddress = unhex("0A 00 12 00 1A 00 22 00");

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"empty contents", pb::MSync::SYNC,
         [](std::size_t n) { return onePage(pb::Meta::CHAT, repeated(unhex("22 00"), n)); }},
        {"contents with every part empty", pb::MSync::SYNC,
         [](std::size_t n) { return onePage(pb::Meta::CHAT, repeated(kEmptiedContent, n)); }},
        {"empty extensions", pb::MSync::SYNC,
         [](std::size_t n) { return onePage(pb::Meta::CHAT, repeated(unhex("2A 00"), n)); }},
        {"empty parameters", pb::MSync::SYNC,
         [](std::size_t n) { return onePage(pb::Meta::CHAT, field(0x22, repeated(unhex("5A 00"), n))); }},
        {"empty group targets", pb::MSync::SYNC,
         [](std::size_t n) { return onePage(pb::Meta::MUC, repeated(unhex("22 00"), n)); }},
        {"group targets with every part empty", pb::MSync::SYNC,
         [](std::size_t n) { return onePage(pb::Meta::MUC, repeated(field(0x22, kEmptiedAddress), n)); }},
        {"empty roster targets", pb::MSync::SYNC,
         [](std::size_t n) { return onePage(pb::Meta::ROSTER, repeated(unhex("22 00"), n)); }},
        {"empty items", pb::MSync::SYNC, [](std::size_t n) { return repeated(unhex("22 00"), n); }},
        {"empty chat items", pb::MSync::SYNC, [](std::size_t n) { return repeated(unhex("22 02 28 01"), n); }},
        {"chat items with empty addresses", pb::MSync::SYNC,
         [](std::size_t n) { return repeated(unhex("22 06 28 01 12 00 1A 00"), n); }},
        {"empty redirect entries", pb::MSync::SYNC,
         [](std::size_t n) { return field(0x0A, repeated(unhex("1A 00"), n)); }},
        {"empty queues", pb::MSync::UNREAD, [](std::size_t n) { return repeated(unhex("12 00"), n); }},
    };
    return all;
}

// Bytes that decode into no more than themselves: an unknown field, which the
// decoder keeps as it came. They raise the frame's allowance, so the elements
// before them fill it at a size where the floor no longer hides the factor.
std::string padded(const std::string& body, std::size_t padding) {
    return padding == 0 ? body : body + field(0x7A, std::string(padding, 'p'));
}

bool accepted(const Shape& shape, std::size_t n, std::size_t padding) {
    const std::string body = padded(shape.body(n), padding);
    return estimateDecoding(shape.command, body).bytes <= Parser::decodeAllowance(body.size());
}

// Bodies of about this size: large enough that the floor does not hide the
// factor, small enough to stay quick under the sanitizers.
constexpr std::size_t kBodyBytes = 256 * 1024;

// The largest count the client decodes, up to a body of about kBodyBytes.
std::size_t largestAccepted(const Shape& shape, std::size_t padding) {
    std::size_t lo = 1;
    std::size_t hi = 1;
    while (shape.body(hi).size() < kBodyBytes) hi *= 2;
    if (accepted(shape, hi, padding)) return hi;
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        (accepted(shape, mid, padding) ? lo : hi) = mid;
    }
    return lo;
}

struct Counting : ChatHandler, MucEventHandler, RosterEventHandler {
    std::size_t rounds = 0;
    bool handleMessages(std::vector<Message*>&) override { ++rounds; return true; }
    void handleMucEvent(MUCBody*) override { ++rounds; }
    void handleRosterEvent(int, const JID&, std::string, std::string) override { ++rounds; }
};

struct Discarding : LogHandler {
    void handleLog(int, int, const std::string&) override {}
};

struct Outcome {
    bool refused;
    long long peak;
    std::size_t frameSize;
};

// Feeds one frame to a client that is not connected: everything received is
// handled all the same.
Outcome feed(const Shape& shape, std::size_t n, std::size_t padding, bool traced) {
    pb::MSync envelope;
    envelope.set_command(shape.command);
    envelope.set_payload(padded(shape.body(n), padding));
    const std::string frame = test::frame(envelope);
    envelope.Clear();

    // Declared before the client, which logs as it goes.
    test::RecordingConnectionListener listener;
    Counting counting;
    Discarding log;
    ChatClient client;
    client.addConnectionListener(&listener);
    client.addChatHandler(&counting);
    client.addMucEventHandler(&counting);
    client.addRosterEventHandler(&counting);
    if (traced) client.logSink().registerLogHandler(LOG_DEBUG, 0xFFFFFF, &log);
    const PeakMeter meter;
    client.handleReceivedData(nullptr, frame);
    return {listener.reasons() == std::vector<int>{ConnNetworkError}, meter.peak(), frame.size()};
}

TEST(DecodeMemory, WorstShapesDecodeWithinTheBudgetOrAreRefusedBeforeDecoding) {
    for (const Shape& shape : shapes()) {
        for (const std::size_t padding : {std::size_t{0}, kBodyBytes / 2}) {
            const std::size_t n = largestAccepted(shape, padding);
            const bool budgetBound = !accepted(shape, n + 1, padding);
            for (const bool traced : {false, true}) {
                SCOPED_TRACE(std::string(shape.name) + ", padding " + std::to_string(padding) +
                             (traced ? ", traced" : "") + ", n = " + std::to_string(n));
                const Outcome at = feed(shape, n, padding, traced);
                EXPECT_FALSE(at.refused);
                // The budget, the frame's own copies (buffer, envelope, body,
                // one in flight) and, traced, the dump.
                const std::size_t factor = Parser::kDecodeFactor + 4 + (traced ? 24 : 0);
                EXPECT_LE(at.peak, static_cast<long long>(factor * at.frameSize + Parser::kDecodeFloor))
                    << "peak " << at.peak << " for a frame of " << at.frameSize;
                if (budgetBound) {
                    const Outcome past = feed(shape, n + 1, padding, traced);
                    EXPECT_TRUE(past.refused);
                    EXPECT_LE(past.peak, static_cast<long long>(5 * past.frameSize + 64 * 1024))
                        << "nothing but the frame's copies";
                }
            }
        }
    }
}

// The trace of a frame is cut at a bound: a frame whose dump runs to many
// times its size (control characters escaped in four, every node copying
// its children's text) is traced for little more than its decoding costs
// untraced.
TEST(DecodeMemory, TraceOfALargeFrameCostsLittleMoreThanItsDecoding) {
    pb::MessageBody body;
    body.set_chattype(pb::MessageBody::CHAT);
    pb::MessageBody_Content* content = body.add_contents();
    content->set_contenttype(pb::MessageBody_Content::TEXT);
    content->set_text(std::string(std::size_t{4} << 20, '\x01'));
    const std::string payload = body.SerializeAsString();
    body.Clear();
    const Shape shape{"one long text", pb::MSync::SYNC,
                      [&payload](std::size_t) { return onePage(pb::Meta::CHAT, payload); }};
    const Outcome untraced = feed(shape, 1, 0, false);
    const Outcome traced = feed(shape, 1, 0, true);
    EXPECT_FALSE(traced.refused);
    EXPECT_LE(traced.peak, untraced.peak + static_cast<long long>(2 * traced.frameSize + Parser::kDecodeFloor))
        << "untraced " << untraced.peak << " for a frame of " << traced.frameSize;
}

// Small bodies are not estimated, on the strength of a bound on what one wire
// byte can decode into, which the densest shapes must respect.
TEST(DecodeMemory, NoShapeDecodesIntoMoreThanTheBoundPerByte) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{100}, std::size_t{1000}}) {
            const std::string body = shape.body(n);
            EXPECT_LE(estimateDecoding(shape.command, body).bytes, Parser::kMaxDecodedPerByte * body.size())
                << n << " elements in " << body.size() << " bytes";
        }
    }
}

// A frame of 2 MB holding one chat item of a million empty contents used to
// decode into 420 MB.
TEST(DecodeMemory, AMillionEmptyContentsAreRefusedUndecoded) {
    const Outcome outcome = feed(shapes()[0], 1000000, 0, false);
    EXPECT_TRUE(outcome.refused);
    EXPECT_LE(outcome.peak, static_cast<long long>(5 * outcome.frameSize + 64 * 1024));
}

// Real traffic decodes into far less than the budget.
TEST(DecodeMemory, RealTrafficStaysWellWithinTheBudget) {
    std::string page;
    for (int i = 0; i < 200; ++i) {
        pb::MessageBody body;
        body.set_chattype(pb::MessageBody::CHAT);
        body.mutable_from()->set_name("bob");
        body.mutable_from()->set_app_key("org#app");
        body.mutable_from()->set_domain("chat.example");
        *body.mutable_to() = body.from();
        body.mutable_to()->set_name("alice");
        auto* content = body.add_contents();
        content->set_contenttype(pb::MessageBody_Content::TEXT);
        content->set_text("ok");
        auto* ext = body.add_exts();
        ext->set_key("k");
        ext->set_type(pb::KeyValue::BOOL);
        ext->set_varint_value(1);
        pb::Meta meta;
        meta.set_id(1000u + static_cast<unsigned>(i));
        meta.set_ns(pb::Meta::CHAT);
        *meta.mutable_from() = body.from();
        *meta.mutable_to() = body.to();
        meta.set_timestamp(1700000000000u);
        meta.set_payload(body.SerializeAsString());
        page += field(0x22, meta.SerializeAsString());
    }
    const DecodeEstimate estimate = estimateDecoding(pb::MSync::SYNC, page);
    EXPECT_EQ(estimate.entries, 200u);
    EXPECT_LT(estimate.bytes, Parser::kDecodeFactor / 2 * page.size()) << "room for twice as dense a page";
}

} // namespace
} // namespace quorlin::protocol

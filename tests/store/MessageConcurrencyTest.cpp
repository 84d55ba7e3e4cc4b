/*
 * Stresses TQMessage, TQImageMessageBody and the JSON encoding of messages with several threads at
 * once. runTogether starts each job on its own thread and holds all of them at a spin barrier
 * until every thread has started, so setters, getters, attribute and body edits and encoding
 * overlap as much as possible. Setters alternate between two 64-character strings, and a reader
 * that sees anything but one of them whole counts a torn value. Every encoded text must also parse
 * strictly and decode again. The counters are atomics that are checked only after all threads have
 * joined.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TQMessage.h"
#include "TQMessageBody.h"
#include "store/TQMessageJson.h"

namespace quorlin {
namespace {

// Each setter chooses its value by the parity of i, so 400 rounds write each of the two values 200
// times.
constexpr int kRounds = 400;

// Two long values a setter alternates between: a reader must always get one
// of them whole.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// A half-written or mixed string matches neither value and fails.
bool isWhole(const std::string& value) { return value == kA || value == kB; }

// Runs every job on its own thread, all released at once.
void runTogether(const std::vector<std::function<void()>>& jobs) {
    // Each thread increments this when it starts and spins until it equals the job count, so no
    // job runs before every thread exists.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (const auto& job : jobs)
        threads.emplace_back([&, job] {
            ready.fetch_add(1);
            while (ready.load() < static_cast<int>(jobs.size())) std::this_thread::yield();
            job();
        });
    for (auto& thread : threads) thread.join();
}

// Pages are read on several threads at once: each read has its own buffer,
// and every thread reads back exactly the stored texts, small and large.
TEST(MessageConcurrencyTest, StoredTextsReadBackWholeOnSeveralThreads) {
    std::vector<std::string> stored;
    // The sizes run from a few bytes to tens of kilobytes, so both short and long texts are
    // decoded concurrently.
    for (const std::size_t size : {std::size_t{10}, std::size_t{100}, std::size_t{6000}, std::size_t{40000}}) {
        auto message = TQMessage::createSendMessage(
            "alice", "bob", std::make_shared<TQTextMessageBody>(std::string(size, 'x')), TQMessage::SINGLE);
        message->setAttribute("size", static_cast<int>(size));
        stored.push_back(messageToJson(*message, true));
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // (i + t) modulo the four texts gives each thread a different text in the same
                // round; for example thread 1 at i = 0 reads the 100-character one.
                const std::string& text = stored[static_cast<std::size_t>(i + t) % stored.size()];
                const auto read = messageFromJson(text);
                // A failed decode, or a re-encoding that differs from the stored text, counts as a
                // mismatch.
                if (!read || messageToJson(*read, true) != text) ++mismatches;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(MessageConcurrencyTest, AccessorsAndEncodingRunTogether) {
    // Every string the readers check starts as kA, so they see a whole value even before any
    // setter has run.
    auto image = std::make_shared<TQImageMessageBody>();
    image->setLocalPath(kA);
    image->setThumbnailLocalPath(kA);
    const auto message = TQMessage::createSendMessage(kA, kA, image, TQMessage::SINGLE);
    message->setAttribute("k", 1);
    std::atomic<int> torn{0};
    std::atomic<int> badTexts{0};
    const auto check = [&](const std::string& value) {
        if (!isWhole(value)) torn.fetch_add(1);
    };

    runTogether({
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                // Odd rounds write kA and even rounds write kB, so each write replaces the whole
                // value with the other one.
                const std::string& value = i % 2 ? kA : kB;
                message->setMsgId(value);
                message->setFrom(value);
                message->setTo(value);
                message->setConversationId(value);
                message->setStatus(i % 2 ? TQMessage::SUCCESS : TQMessage::FAIL);
                message->setIsRead(i % 2);
                message->setTimestamp(i);
            }
        },
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                check(message->from());
                check(message->to());
                check(message->conversationId());
                const std::string id = message->msgId();
                // An id that is neither whole value is still accepted if it consists only of
                // digits; any other text counts as torn.
                if (!isWhole(id) && id.find_first_not_of("0123456789") != std::string::npos) torn.fetch_add(1);
                (void)message->status();
                (void)message->isRead();
                (void)message->timestamp();
            }
        },
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                // Key k switches between an int and a string, so the encoder meets an attribute
                // whose type changes; keys n0 to n7 are set, and n3 is removed every fifth round.
                if (i % 2)
                    message->setAttribute("k", i);
                else
                    message->setAttribute("k", kB);
                message->setAttribute("n" + std::to_string(i % 8), 1.5);
                if (i % 5 == 0) message->removeAttribute("n3");
                std::string text;
                message->getAttribute("k", text);
                (void)message->ext().size();
            }
        },
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                message->addBody(std::make_shared<TQTextMessageBody>(kA));
                // Every sixteenth round the body list is emptied and refilled with the shared
                // image, so the list stays short while the encoder walks it.
                if (i % 16 == 0) {
                    message->clearBodies();
                    message->addBody(image);
                }
                (void)message->bodies().size();
                message->setProgress(static_cast<float>(i));
                (void)message->getProgress();
            }
        },
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string& value = i % 2 ? kA : kB;
                image->setLocalPath(value);
                // i % 3 - 1 cycles -1, 0, 1, so the length is also set to negative and zero
                // values.
                image->setFileLength(i % 3 - 1);
                image->setDownloadStatus(i % 2 ? TQFileMessageBody::SUCCESS : TQFileMessageBody::FAILED);
                image->setThumbnailLocalPath(value);
                image->setThumbnailDownloadStatus(TQFileMessageBody::SUCCESS);
                // The thumbnail remote path alternates between a whole value and empty, which
                // changes which thumbnail keys the encoder writes.
                image->setThumbnailRemotePath(i % 2 ? value : "");
                image->setSize({double(i), double(i)});
            }
        },
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                check(image->localPath());
                check(image->thumbnailLocalPath());
                (void)image->fileLength();
                (void)image->downloadStatus();
                (void)image->size();
            }
        },
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                // Encodes with local fields while the other jobs write. The text must parse with
                // RapidJSON's default flags and must also decode back into a message.
                const std::string text = messageToJson(*message, true);
                rapidjson::Document document;
                document.Parse(text.data(), text.size());
                if (document.HasParseError() || messageFromJson(text) == nullptr) badTexts.fetch_add(1);
            }
        },
    });
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(badTexts.load(), 0);
}

// Attributes read through an ext() copy while another thread gives one of
// them another type and text: the copy holds the attributes as they stood
// when it was taken, so reading it races with no setter and never sees a
// type with another type's text.
TEST(MessageConcurrencyTest, AttributesReadThroughACopyWhileTheyChange) {
    // The message has no body; only its attributes are exercised here.
    const auto message = TQMessage::createSendMessage("a", "b", nullptr, TQMessage::SINGLE);
    message->setAttribute("k", kA);
    message->setAttribute("n", 0);
    std::atomic<int> torn{0};
    runTogether({
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                if (i % 2)
                    message->setAttribute("k", i);
                else
                    message->setAttribute("k", kB);
                message->setAttribute("n", i);
            }
        },
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                for (const auto& [key, value] : message->ext()) {
                    // Every value is read as text. A STRING must be one whole value, and any other
                    // type must be a non-empty run of digits, because the int forms of k and n
                    // only ever hold i.
                    const std::string text = value->value<std::string>();
                    const bool isNumber = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
                    if (value->type() == TQAttributeValue::STRING ? !isWhole(text) : !isNumber) torn.fetch_add(1);
                }
            }
        },
    });
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace quorlin

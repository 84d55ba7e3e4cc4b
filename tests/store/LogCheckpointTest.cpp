#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "TQMessage.h"
#include "fixtures/ConversationBuilder.h"
#include "fixtures/StoreFixture.h"
#include "fixtures/SyncCountingVfs.h"
#include "store/TQDatabase.h"
#include "store/sqlite/LogCheckpoints.h"

namespace quorlin::test {
namespace {

// The store opened again through a counting file system, and what its
// write-ahead log's file holds.
class LogCheckpointTest : public StoreTest {
protected:
    void SetUp() override {
        database->close();
        ASSERT_EQ(database->open(kUser), TQDatabase::OpenResult::Opened);
        file = std::filesystem::canonical(databaseFile()).string();
        wal = file + "-wal";
        pageSize = std::stoul(RawDatabase(file).rows("PRAGMA page_size").at(0).at("page_size").value_or("0"));
        ASSERT_GT(pageSize, 0u);
    }

    // The frames the log's file has room for (the most the log held since
    // the file was last cut): a header, then a header and a page a frame.
    std::size_t logFileFrames() const {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(wal, error);
        return error || size < 32 ? 0 : static_cast<std::size_t>((size - 32) / (pageSize + 24));
    }

    // Rows of `count` messages of `bytes` of text, ids from `first` on.
    std::vector<std::shared_ptr<TQMessage>> checkpointRows(int first, int count, std::size_t bytes = 100) const {
        std::vector<std::shared_ptr<TQMessage>> rows;
        for (int i = first; i < first + count; ++i) {
            MessageSpec spec;
            spec.id = "m" + std::to_string(i);
            spec.serverTime = i;
            spec.localTime = i;
            spec.text = std::string(bytes, 't');
            rows.push_back(makeTextMessage(spec, "bob"));
        }
        return rows;
    }

    SyncCountingVfs vfs;  // before the store opens again in SetUp
    std::string file;
    std::string wal;
    std::size_t pageSize = 0;
};

// A commit that finds the log past its size does not copy the log into the
// file itself (a sync of each, which the committing caller, a sendMessage
// among them, would wait for): the store's worker does, on a connection of
// its own.
TEST_F(LogCheckpointTest, CommitsLeaveTheCheckpointToTheStoresWorker) {
    const std::size_t fileSyncs = vfs.syncs(file);
    const std::size_t ownFileSyncs = vfs.syncsOnThisThread(file);
    // One commit a message, as a send stores its row, until the log is past
    // the size; then none, so that the checkpoint copies all of it.
    int stored = 0;
    while (logFileFrames() < LogCheckpoints::kCheckpointPages)
        ASSERT_TRUE(database->insertMessage(checkpointRows(stored++, 1).front(), false));
    EXPECT_TRUE(vfs.waitForSyncs(file, fileSyncs + 1)) << "no checkpoint after " << stored << " commits";
    EXPECT_EQ(vfs.syncsOnThisThread(file), ownFileSyncs);
    EXPECT_EQ(database->messagesCount("bob"), stored);
}

// Writers that never pause leave no moment at which a checkpoint copies
// the whole log: at its bound a commit copies the rest itself, and the log
// starts again.
TEST_F(LogCheckpointTest, TheLogStaysWithinItsBoundUnderAFloodOfCommits) {
    constexpr int kWriters = 2;
    constexpr int kBatch = 10;
    constexpr std::size_t kText = 16000;
    // Half as much again as the bound in the texts alone.
    const int batchesEach =
        static_cast<int>(3 * LogCheckpoints::kBoundPages / 2 * pageSize / kText / kBatch / kWriters) + 1;
    std::atomic<std::size_t> mostFrames{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int b = 0; b < batchesEach; ++b) {
                EXPECT_TRUE(database->insertMessages(checkpointRows((w * batchesEach + b) * kBatch, kBatch, kText),
                                                     false));
                std::size_t seen = mostFrames.load();
                const std::size_t now = logFileFrames();
                while (now > seen && !mostFrames.compare_exchange_weak(seen, now)) {
                }
            }
        });
    }
    for (auto& writer : writers) writer.join();
    // One transaction may take the log past the bound.
    EXPECT_LE(mostFrames.load(), LogCheckpoints::kBoundPages + 100);
    EXPECT_EQ(database->messagesCount("bob"), kWriters * batchesEach * kBatch);
}

// Closing while a checkpoint is queued, or under way, drops it or cuts it
// short; the file's last connection then copies the log back and deletes
// it, and every row is there when the store opens again.
TEST_F(LogCheckpointTest, CloseAndReopenWithACheckpointQueuedOrUnderWay) {
    int stored = 0;
    for (const bool underWay : {false, true, false, true}) {
        const std::size_t othersLogSyncs = vfs.syncs(wal) - vfs.syncsOnThisThread(wal);
        // The commit that takes the log past its size posts a checkpoint.
        while (logFileFrames() < LogCheckpoints::kCheckpointPages)
            ASSERT_TRUE(database->insertMessage(checkpointRows(stored++, 1).front(), false));
        // A checkpoint begins with a sync of the log.
        if (underWay) {
            ASSERT_TRUE(vfs.waitForSyncs(wal, othersLogSyncs + vfs.syncsOnThisThread(wal) + 1));
        }
        database->close();
        EXPECT_FALSE(std::filesystem::exists(wal));
        ASSERT_EQ(database->open(kUser), TQDatabase::OpenResult::Opened);
        EXPECT_EQ(database->messagesCount("bob"), stored);
    }
}

}  // namespace
}  // namespace quorlin::test

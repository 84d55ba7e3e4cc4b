#include "store/sqlite/LogCheckpoints.h"

#include <sqlite3.h>

#include <cstdint>

#include "foundation/TQCoreLog.h"
#include "store/sqlite/Connection.h"

namespace quorlin {

namespace {

const std::string kWorkerName = "StoreCheckpoint";

// A connection finds the file's log when it first reads the file; until
// then it checkpoints nothing.
bool readsTheLog(Connection& connection) {
    std::shared_ptr<Statement> read = connection.query("SELECT COUNT(*) FROM sqlite_master");
    if (!read || read->step() != SQLITE_ROW) return false;
    read.reset();
    std::shared_ptr<Statement> mode = connection.query("PRAGMA journal_mode");
    return mode && mode->step() == SQLITE_ROW && mode->getColumn(0).getString() == "wal";
}

}  // namespace

LogCheckpoints::LogCheckpoints(Connection& shared, const std::string& path) : mShared(shared), mPath(path) {
    std::shared_ptr<Statement> pageSize = mShared.query("PRAGMA page_size");
    if (pageSize && pageSize->step() == SQLITE_ROW) {
        const std::int64_t bound = pageSize->getColumn(0).getInt64() * kBoundPages;
        pageSize.reset();
        mShared.execute("PRAGMA journal_size_limit=" + std::to_string(bound));
    }
    mShared.setCommitHook([this](int logPages) { committed(logPages); });
}

LogCheckpoints::~LogCheckpoints() {
    mShared.setCommitHook(nullptr);
    mStopping = true;
    {
        const std::lock_guard<std::mutex> lock(mOwnMutex);
        if (mOwn) mOwn->interrupt();
    }
    // Waits for the running checkpoint; the queued one goes unrun.
    mWorker.reset();
    mOwn.reset();
}

void LogCheckpoints::committed(int logPages) {
    if (logPages >= kBoundPages || (mNoSecond && logPages >= kCheckpointPages)) {
        // No commit comes meanwhile (the caller serialises them): this
        // copies the rest, and the next commit starts the log again.
        const std::lock_guard<std::mutex> lock(mCheckpointMutex);
        checkpoint(mShared);
        return;
    }
    // A log shorter than what was copied of it has started again.
    int copied = mCopied.load();
    if (copied > logPages) copied = 0;
    if (logPages - copied >= kCheckpointPages && !mQueued.exchange(true)) {
        if (!mWorker) mWorker = std::make_unique<TQTaskQueue::TQTaskQueueThread>(kWorkerName);
        mWorker->addTask([this] { checkpointOnWorker(); });
    }
}

void LogCheckpoints::checkpointOnWorker() {
    {
        const std::lock_guard<std::mutex> lock(mCheckpointMutex);
        if (!mStopping) {
            if (Connection* own = ownConnection()) checkpoint(*own);
        }
    }
    mQueued = false;
}

Connection* LogCheckpoints::ownConnection() {
    {
        const std::lock_guard<std::mutex> lock(mOwnMutex);
        if (mOwn || mNoSecond) return mOwn.get();
    }
    auto own = std::make_unique<Connection>();
    if (!own->openExisting(mPath) || !readsTheLog(*own)) {
        TQCoreLog::getInstance()->error() << "LogCheckpoints: no second connection, commits checkpoint the log";
        mNoSecond = true;
        return nullptr;
    }
    const std::lock_guard<std::mutex> lock(mOwnMutex);
    mOwn = std::move(own);
    // A close that began meanwhile found nothing to interrupt.
    return mStopping ? nullptr : mOwn.get();
}

void LogCheckpoints::checkpoint(Connection& connection) {
    int copied = -1;
    const int rc = connection.checkpoint(copied);
    if (copied >= 0) mCopied = copied;
    // Another checkpoint under way (BUSY) and one cut short at close
    // (INTERRUPT) are no failure.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_INTERRUPT)
        TQCoreLog::getInstance()->error() << "LogCheckpoints: checkpoint failed: " << rc;
}

}  // namespace quorlin

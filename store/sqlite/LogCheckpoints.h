#ifndef QUORLIN_STORE_SQLITE_LOGCHECKPOINTS_H
#define QUORLIN_STORE_SQLITE_LOGCHECKPOINTS_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/TQTaskQueue.h"

namespace quorlin {

class Connection;

// Keeps a file's write-ahead log short without the threads that commit
// waiting for the disk. SQLite's own automatic checkpoint runs inside the
// commit that finds the log past its size, on the committing thread: it
// copies the log's pages into the file and syncs both. Here the commit that
// finds kCheckpointPages in the log beyond what was copied already posts one
// checkpoint to a worker of its own, which runs it on a second connection to
// the same file: it takes no lock of the shared connection's owner, whose
// callers go on committing meanwhile. A checkpoint copies what no reader
// still needs and waits for nobody; the log starts again from its beginning
// at the first commit that begins after one copied everything.
//
// Under a steady flood of commits each one begins before the checkpoint
// under way ends, so the log would only grow: at kBoundPages the committing
// thread checkpoints itself, once a checkpoint of the worker's under way has
// ended, and the next commit starts the log again. At that start the log's
// file is cut back to the bound (journal_size_limit), so a spike (a reader
// that kept the log from starting again) does not stay on the disk.
class LogCheckpoints {
public:
    // The log's size at which a checkpoint is posted: SQLite's own automatic
    // checkpoint's.
    static constexpr int kCheckpointPages = 1000;
    // The log's size at which the committing thread checkpoints itself.
    static constexpr int kBoundPages = 8 * kCheckpointPages;

    // Takes over the checkpoints of `shared`, open on the file at `path` with
    // the write-ahead log. The caller serialises every use of `shared` and of
    // this object, and keeps `shared` open while this lives. The worker and
    // its connection are made at the first checkpoint posted, not here: a
    // login that commits little pays for neither. When the second
    // connection cannot be opened (logged), the committing thread
    // checkpoints at kCheckpointPages, as SQLite's own checkpoint did.
    LogCheckpoints(Connection& shared, const std::string& path);
    // Before `shared` closes: the hook goes, a checkpoint under way is cut
    // short and waited for, a queued one is dropped, and the second
    // connection closes, so that `shared`, closing last, copies the log back
    // and deletes it.
    ~LogCheckpoints();
    LogCheckpoints(const LogCheckpoints&) = delete;
    LogCheckpoints& operator=(const LogCheckpoints&) = delete;

private:
    // On the committing thread, under the caller's serialisation.
    void committed(int logPages);
    void checkpointOnWorker();
    // On the worker: its connection, opened at its first checkpoint; null
    // when it cannot be (mNoSecond set) or the owner is closing.
    Connection* ownConnection();
    // Under mCheckpointMutex.
    void checkpoint(Connection& connection);

    Connection& mShared;
    const std::string mPath;
    // Guards mOwn between the worker, which opens it, and the closing
    // thread, which interrupts it.
    std::mutex mOwnMutex;
    std::unique_ptr<Connection> mOwn;
    // The second connection could not be opened: commits checkpoint.
    std::atomic<bool> mNoSecond{false};
    // Held while either connection checkpoints: the committing thread at the
    // bound waits for the worker's checkpoint rather than fail against it.
    std::mutex mCheckpointMutex;
    // A checkpoint is queued or running on the worker.
    std::atomic<bool> mQueued{false};
    // The log's pages the last checkpoint had copied.
    std::atomic<int> mCopied{0};
    std::atomic<bool> mStopping{false};
    std::unique_ptr<TQTaskQueue::TQTaskQueueThread> mWorker;
};

}  // namespace quorlin

#endif

#ifndef QUORLIN_STORE_SQLITE_CONNECTION_H
#define QUORLIN_STORE_SQLITE_CONNECTION_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TQAttributeValue.h"
#include "store/sqlite/Statement.h"

struct sqlite3;

namespace quorlin {

// One SQLite database file. SQL text plus typed parameters become prepared
// statements; every failure is logged at the error level and reported only
// as a value. No lock and no transaction object: the database serialises
// every use of a connection and of its statements under its own mutex (so
// SQLite's per-call locking is switched off) and frames its batches with
// "BEGIN TRANSACTION;" and "END TRANSACTION;".
//
// A statement is prepared once per SQL text: when its user lets it go it is
// reset and kept, and the next query of the same text takes it again. One in
// use is never handed out twice; a second query of its text meanwhile
// prepares a statement of its own.
class Connection {
public:
    Connection() = default;
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // How long a statement waits for a lock another connection holds (a
    // backup reading the file, a tool writing it) before it fails busy.
    // Passes through the time scale.
    static constexpr int kBusyTimeoutMs = 5000;

    // Opens (creating when missing) the file read-write, with the busy wait
    // above. A handle SQLite gives back on failure is kept until destruction
    // closes it.
    bool open(const std::string& path);
    // The same for a file that is there already: never creates one.
    bool openExisting(const std::string& path);

    // Prepares the text and binds params[i] at position i + 1. Null on any
    // failure; a parameter that does not bind ends the binding at once.
    std::shared_ptr<Statement> query(const std::string& sql,
                                     const std::vector<TQAttributeValue>& params);
    std::shared_ptr<Statement> query(const std::string& sql);

    // query, then one step: the step's code, or 1 (SQLITE_ERROR) when no
    // statement could be made. The statement is finalized before returning.
    int execute(const std::string& sql, const std::vector<TQAttributeValue>& params);
    int execute(const std::string& sql);

    // Calls the function with this connection, on this thread.
    void run(const std::function<void(Connection&)>& steps);

    std::int64_t lastInsertRowId() const;

    // Called on the committing thread after each commit to the write-ahead
    // log, with the pages the log then holds; it may checkpoint. Takes the
    // place of SQLite's own automatic checkpoint. An empty hook: neither.
    using CommitHook = std::function<void(int logPages)>;
    void setCommitHook(CommitHook hook);
    // Copies what the log holds into the file as far as no reader needs it,
    // waiting for nobody (SQLite's passive checkpoint); SQLite's code. The
    // log's pages copied so far (this time and before) go to `copied`, or
    // -1 when they are not known.
    int checkpoint(int& copied);
    // Ends what this connection is running (a checkpoint included) as soon
    // as it can; callable from any thread while the connection is open.
    void interrupt();

private:
    bool openWith(const std::string& path, int flags);

    sqlite3* handle = nullptr;
    // Where SQLite's hook finds it: its address stays while it is set.
    std::unique_ptr<CommitHook> commitHook;
    // Shared with the statements it hands out, which come back to it.
    std::shared_ptr<StatementPool> pool = std::make_shared<StatementPool>();
};

}  // namespace quorlin

#endif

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

private:
    sqlite3* handle = nullptr;
    // Shared with the statements it hands out, which come back to it.
    std::shared_ptr<StatementPool> pool = std::make_shared<StatementPool>();
};

}  // namespace quorlin

#endif

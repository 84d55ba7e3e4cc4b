#ifndef QUORLIN_BENCH_RAWSQLITE_H
#define QUORLIN_BENCH_RAWSQLITE_H

// Bare sqlite3 for the benchmarks' baselines: a connection of its own to a
// file the library made (so schema and settings are the same), rows inserted
// through one prepared statement, and a page of history and the
// conversation list read with the store's own statements.
//
// Writes are compared like with like. The library commits to the
// write-ahead log with normal syncing (TQDatabase::useWriteAheadLog): the
// log is kept in the file, but the syncing is a setting of each connection,
// FULL in this SQLite unless set, so the baseline's connection sets NORMAL
// itself. A durable commit (the log synced before the commit returns) is
// compared with the durable baseline, insertDurablePages: one sync a page.

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "store/TQMessageQueries.h"

namespace quorlin::bench {

// A plain connection, opened and set the way the library opens its file:
// the write-ahead log (which the file keeps), normal syncing.
class RawFile {
public:
    explicit RawFile(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            std::abort();
        exec("PRAGMA synchronous=NORMAL");
    }
    ~RawFile() { sqlite3_close(db); }
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) std::abort();
        return statement;
    }
    void exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }

    sqlite3* db = nullptr;
};

// What a reader takes out of a row: every text copied, every number read.
inline void readRow(sqlite3_stmt* statement) {
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        if (sqlite3_column_type(statement, column) == SQLITE_TEXT)
            benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column))));
        else
            benchmark::DoNotOptimize(sqlite3_column_int64(statement, column));
    }
}

// A received message's row: its id, its stored text (made beforehand, as the
// library writes it) and its time, local and server alike.
struct RawRow {
    std::string id;
    std::string body;
    std::int64_t time;
};

// The message insert prepared once; each call writes received rows of one
// conversation in one transaction.
class RawInsert {
public:
    explicit RawInsert(RawFile& file)
        : mFile(file),
          mInsert(file.prepare("INSERT OR IGNORE INTO message (msgid, msgtime, msgdirection, conversation, msgbody, "
                               "isread, isacked, isdelivered, islistened, status, msgtype, bodytype, servertime) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);")) {}
    ~RawInsert() { sqlite3_finalize(mInsert); }
    RawInsert(const RawInsert&) = delete;
    RawInsert& operator=(const RawInsert&) = delete;

    // False when a row could not be written.
    bool insertRows(const std::string& conversation, const std::vector<RawRow>& rows) {
        return insertTransaction(conversation, rows, 0, rows.size());
    }

    // The durable baseline: the rows in transactions of `pageRows` each,
    // every commit synced to disk before it returns (synchronous=FULL for
    // these transactions only, NORMAL again after them): one sync a page.
    bool insertDurablePages(const std::string& conversation, const std::vector<RawRow>& rows, std::size_t pageRows) {
        bool written = true;
        mFile.exec("PRAGMA synchronous=FULL");
        for (std::size_t first = 0; first < rows.size(); first += pageRows)
            written = insertTransaction(conversation, rows, first, std::min(rows.size(), first + pageRows)) && written;
        mFile.exec("PRAGMA synchronous=NORMAL");
        return written;
    }

private:
    // Rows [first, end) in one transaction.
    bool insertTransaction(const std::string& conversation, const std::vector<RawRow>& rows, std::size_t first,
                           std::size_t end) {
        bool written = true;
        mFile.exec("BEGIN TRANSACTION;");
        for (std::size_t i = first; i < end; ++i) {
            const RawRow& row = rows[i];
            sqlite3_bind_text(mInsert, 1, row.id.data(), static_cast<int>(row.id.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(mInsert, 2, row.time);
            sqlite3_bind_int(mInsert, 3, 1);
            sqlite3_bind_text(mInsert, 4, conversation.data(), static_cast<int>(conversation.size()), SQLITE_STATIC);
            sqlite3_bind_text(mInsert, 5, row.body.data(), static_cast<int>(row.body.size()), SQLITE_TRANSIENT);
            for (int column = 6; column <= 12; ++column) sqlite3_bind_int(mInsert, column, column == 10 ? 2 : 0);
            sqlite3_bind_int64(mInsert, 13, row.time);
            if (sqlite3_step(mInsert) != SQLITE_DONE) written = false;
            sqlite3_reset(mInsert);
        }
        mFile.exec("END TRANSACTION;");
        return written;
    }

    RawFile& mFile;
    sqlite3_stmt* mInsert;
};

// Pages per second: the statement the store runs for a page UP of `count`
// messages before `reference` in a conversation, sorted by `sortColumn`,
// prepared once, its rows stepped and read with readRow.
inline void rawPageUp(benchmark::State& state, const std::string& file, const std::string& conversation,
                      const std::string& sortColumn, const std::string& reference, int count) {
    RawFile raw(file);
    sqlite3_stmt* select = raw.prepare(referencePageSql(sortColumn, true));
    for (auto _ : state) {
        sqlite3_bind_text(select, 1, conversation.data(), static_cast<int>(conversation.size()), SQLITE_STATIC);
        sqlite3_bind_text(select, 2, reference.data(), static_cast<int>(reference.size()), SQLITE_STATIC);
        sqlite3_bind_int(select, 3, count);
        int rows = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
            ++rows;
            readRow(select);
        }
        if (rows != count) state.SkipWithError("short page");
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    state.SetItemsProcessed(state.iterations());
}

// Lists per second: the statements the store runs for the conversation
// list sorted by `sortColumn`, bare: the conversation rows, the counters
// the file keeps, and for each conversation its latest row; every column
// of every row read.
inline void rawConversationList(benchmark::State& state, const std::string& file, const std::string& sortColumn,
                                std::size_t conversations) {
    RawFile raw(file);
    sqlite3_stmt* rows = raw.prepare("SELECT * FROM conversation ORDER BY rowid");
    sqlite3_stmt* counters = raw.prepare(conversationCountersSql());
    sqlite3_stmt* latest = raw.prepare(latestMessageSql(sortColumn));
    for (auto _ : state) {
        while (sqlite3_step(rows) == SQLITE_ROW) readRow(rows);
        sqlite3_reset(rows);
        std::size_t listed = 0;
        while (sqlite3_step(counters) == SQLITE_ROW) {
            readRow(counters);
            sqlite3_bind_text(latest, 1, reinterpret_cast<const char*>(sqlite3_column_text(counters, 0)),
                              sqlite3_column_bytes(counters, 0), SQLITE_TRANSIENT);
            if (sqlite3_step(latest) == SQLITE_ROW) ++listed;
            readRow(latest);
            sqlite3_reset(latest);
        }
        sqlite3_reset(counters);
        if (listed != conversations) state.SkipWithError("wrong list");
    }
    sqlite3_finalize(rows);
    sqlite3_finalize(counters);
    sqlite3_finalize(latest);
}

}  // namespace quorlin::bench

#endif

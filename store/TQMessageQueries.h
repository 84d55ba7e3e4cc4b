#ifndef QUORLIN_STORE_TQMESSAGEQUERIES_H
#define QUORLIN_STORE_TQMESSAGEQUERIES_H

#include <string>

namespace quorlin {

// The page of a conversation's history next to a reference message:
// parameters ?1 the conversation id, ?2 the reference's id, ?3 the count.
// UP takes the rows before the reference's place (its stored sort time,
// then its rowid), newest first; DOWN those after it, oldest first; nothing
// when the reference is not stored. Beside the keyset test the condition
// keeps a plain range on the sort column, so the index on (conversation,
// servertime, ...) bounds the scan.
std::string referencePageSql(const std::string& sortColumn, bool up);

// The conversation list reads the counters the message table's triggers
// keep (see TQDatabase.cpp) and one latest row per conversation, so it
// grows with the conversations, not with their messages.
//
// Every counter row of an id with rows, in id order (as GROUP BY over the
// message rows gives them): conversation, total, readcount. With ?1, the
// row of that id.
std::string conversationCountersSql();
std::string conversationCounterSql();
// The latest message of conversation ?1 by the sort column, the one a scan
// of the rows in the order of message_index (conversation, servertime,
// msgtime, rowid) picks for MAX(sortColumn): of the rows holding the
// greatest sort time, the first by the other time, then by rowid. Each half
// is a seek in an index. No row when every sort time is NULL; the scan then
// picks the last row it meets, lastMessageSql.
std::string latestMessageSql(const std::string& sortColumn);
std::string lastMessageSql();

// What the open runs on the outgoing messages an earlier process or login
// left NEW or DELIVERING: they become ?1 (FAIL). Its condition is the one
// of the partial index message_unsent_index, which therefore serves it.
std::string failUnsentMessagesSql();

}  // namespace quorlin

#endif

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

}  // namespace quorlin

#endif

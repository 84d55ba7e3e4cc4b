#ifndef QUORLIN_CHAT_TQMESSAGESIZE_H
#define QUORLIN_CHAT_TQMESSAGESIZE_H

#include <cstddef>

#include "TQMessage.h"

namespace quorlin {

// Roughly the memory a message holds: its texts (ids, body fields, attribute
// keys and values) and a fixed share for each object around them. For the
// bounds on what waits or is kept (received messages waiting for the
// listeners, a conversation's latest message), not for accounting.
std::size_t approximateMessageBytes(const TQMessage& message);

}  // namespace quorlin

#endif

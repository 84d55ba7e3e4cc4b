#ifndef QUORLIN_STORE_TQMESSAGEJSON_H
#define QUORLIN_STORE_TQMESSAGEJSON_H

#include <memory>
#include <string>

#include "TQMessage.h"
#include "TQMessageBody.h"

// The stored form of a message: its addressing, bodies and attributes as
// one compact JSON object, kept in the message table beside the columns that
// hold every other member.
namespace quorlin {

// {"from":..,"to":..,"bodies":[..],"ext":[..]}; "ext" only with attributes.
// withLocalFields adds the local paths and download statuses of attachments
// (the database always asks for them).
std::string messageToJson(const TQMessage& message, bool withLocalFields);

// A new message from a stored text: empty id, chat type SINGLE, status NEW,
// the times of its making (the caller sets those from its columns). Null
// for a text parseJson refuses (see TQJson.h), a root that is not an
// object, or a root without "bodies". Never throws.
std::shared_ptr<TQMessage> messageFromJson(const std::string& json);

// "txt", "cmd", "loc", "file", "audio", "img", "video"; anything else TEXT.
TQMessageBody::TQMessageBodyType bodyTypeFromName(const std::string& name);

}  // namespace quorlin

#endif

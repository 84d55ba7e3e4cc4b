/*
 * Estimates a message's memory as the lengths of its strings plus fixed shares: one for the
 * message, one per body, one per attribute and one per command parameter. approximateMessageBytes
 * walks the ids, bodies and ext attributes. bodyBytes picks a body's fields by its type, and
 * reaches file bodies and their image or video kinds through dynamic_cast.
 */
#include "chat/TQMessageSize.h"

#include <memory>
#include <string>
#include <vector>

#include "TQMessageBody.h"

namespace quorlin {

namespace {

// The message object with its fixed members, a body object, an attribute
// (map node, key, value object): what each costs besides its texts.
constexpr std::size_t kMessageShare = 512;
constexpr std::size_t kBodyShare = 256;
constexpr std::size_t kAttributeShare = 160;
constexpr std::size_t kParamShare = 64;

std::size_t bodyBytes(const TQMessageBody& body) {
    std::size_t bytes = kBodyShare;
    switch (body.type()) {
    case TQMessageBody::TEXT:
        return bytes + static_cast<const TQTextMessageBody&>(body).text().size();
    case TQMessageBody::LOCATION:
        return bytes + static_cast<const TQLocationMessageBody&>(body).address().size();
    case TQMessageBody::COMMAND: {
        const auto& command = static_cast<const TQCmdMessageBody&>(body);
        bytes += command.action().size();
        for (const auto& [key, value] : command.params()) bytes += kParamShare + key.size() + value.size();
        return bytes;
    }
    default:
        break;
    }
    // Types the switch does not handle land here; a body that is not a file body counts only its
    // share.
    const auto* file = dynamic_cast<const TQFileMessageBody*>(&body);
    if (!file) return bytes;
    bytes += file->displayName().size() + file->localPath().size() + file->remotePath().size() +
             file->secretKey().size();
    if (const auto* image = dynamic_cast<const TQImageMessageBody*>(file))
        bytes += image->thumbnailDisplayName().size() + image->thumbnailLocalPath().size() +
                 image->thumbnailRemotePath().size() + image->thumbnailSecretKey().size();
    else if (const auto* video = dynamic_cast<const TQVideoMessageBody*>(file))
        bytes += video->thumbnailLocalPath().size() + video->thumbnailRemotePath().size() +
                 video->thumbnailSecretKey().size();
    return bytes;
}

std::size_t valueBytes(const TQAttributeValue& value) {
    // Every value other than a string vector is read as a string and counted by its length. For
    // example, a vector {"ab","c"} gives 2*sizeof(std::string)+3.
    if (value.type() != TQAttributeValue::STRVECTOR) return value.value<std::string>().size();
    std::size_t bytes = 0;
    for (const std::string& text : value.value<std::vector<std::string>>()) bytes += sizeof(std::string) + text.size();
    return bytes;
}

}  // namespace

std::size_t approximateMessageBytes(const TQMessage& message) {
    std::size_t bytes = kMessageShare + message.msgId().size() + message.from().size() + message.to().size() +
                        message.conversationId().size();
    for (const std::shared_ptr<TQMessageBody>& body : message.bodies())
        if (body) bytes += bodyBytes(*body);
    // A null value still costs its share and its key. For example, key "k" with a text value "hi"
    // adds 160+1+2=163.
    for (const auto& [key, value] : message.ext()) bytes += kAttributeShare + key.size() + (value ? valueBytes(*value) : 0);
    return bytes;
}

}  // namespace quorlin

// Receiving: received chat items become messages, acknowledgements of sent
// items are applied, repeats are dropped, and the batches are announced per
// conversation on the callback thread.
#include "chat/TQChatReceiver.h"

#include <map>
#include <set>
#include <utility>

#include "chat/TQChatSender.h"
#include "chat/TQMessageSize.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQUtils.h"
#include "protocol/BaseNode.h"
#include "protocol/KeyValue.h"
#include "protocol/MessageNodes.h"
#include "store/TQGroupPrivate.h"

namespace quorlin {

namespace {

TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

using Batch = std::map<std::string, std::vector<std::shared_ptr<TQMessage>>>;

// An acknowledged message is one of the user's, in memory already: what its
// place in a batch costs.
constexpr std::size_t kAckedMessageShare = 64;

// The file fields every attachment content carries.
void takeFileFields(TQFileMessageBody& body, const protocol::MessageBodyContent& content) {
    body.setDisplayName(content.displayName());
    body.setRemotePath(content.remotePath());
    body.setSecretKey(content.secretKey());
    body.setFileLength(content.fileLength());
}

std::shared_ptr<TQMessageBody> toBody(const protocol::MessageBodyContent& content) {
    switch (content.type()) {
    case TQMessageBody::TEXT:
        return std::make_shared<TQTextMessageBody>(content.text());
    case TQMessageBody::IMAGE: {
        auto image = std::make_shared<TQImageMessageBody>();
        takeFileFields(*image, content);
        const protocol::MessageBodyContent::Size size = content.size();
        image->setSize({size.width, size.height});
        // Without a thumbnail of its own the image serves as one.
        image->setThumbnailRemotePath(content.thumbnailRemotePath().empty() ? content.remotePath()
                                                                            : content.thumbnailRemotePath());
        image->setThumbnailSecretKey(content.thumbnailSecretKey().empty() ? content.secretKey()
                                                                          : content.thumbnailSecretKey());
        const protocol::MessageBodyContent::Size thumbnail = content.thumbnailSize();
        image->setThumbnailSize({thumbnail.width, thumbnail.height});
        image->setThumbnailFileLength(content.thumbnailFileLength());
        image->setThumbnailDisplayName(content.thumbnailDisplayName());
        return image;
    }
    case TQMessageBody::VIDEO: {
        auto video = std::make_shared<TQVideoMessageBody>();
        takeFileFields(*video, content);
        video->setThumbnailRemotePath(content.thumbnailRemotePath());
        video->setThumbnailSecretKey(content.thumbnailSecretKey());
        video->setDuration(content.duration());
        const protocol::MessageBodyContent::Size size = content.size();
        video->setSize({size.width, size.height});
        return video;
    }
    case TQMessageBody::LOCATION:
        return std::make_shared<TQLocationMessageBody>(content.latitude(), content.longitude(), content.address());
    case TQMessageBody::VOICE: {
        auto voice = std::make_shared<TQVoiceMessageBody>();
        takeFileFields(*voice, content);
        voice->setDuration(content.duration());
        return voice;
    }
    case TQMessageBody::FILE: {
        auto file = std::make_shared<TQFileMessageBody>();
        takeFileFields(*file, content);
        return file;
    }
    case TQMessageBody::COMMAND: {
        auto command = std::make_shared<TQCmdMessageBody>(content.action());
        TQCmdMessageBody::Params params;
        for (const std::unique_ptr<protocol::KeyValue>& param : content.params())
            if (param && param->type() == 7) params.emplace_back(param->key(), param->stringValue());
        command->setParams(params);
        return command;
    }
    default:
        return nullptr;
    }
}

// False for an ext of a type no attribute takes.
bool takeExt(TQMessage& message, const protocol::KeyValue& ext) {
    const std::string& key = ext.key();
    switch (ext.type()) {
    case 1:
        message.setAttribute(key, ext.boolValue());
        break;
    case 2:
        message.setAttribute(key, ext.intValue());
        break;
    case 3:
        message.setAttribute(key, ext.uintValue());
        break;
    case 4:
        message.setAttribute(key, static_cast<std::int64_t>(ext.int64Value()));
        break;
    case 5:
        message.setAttribute(key, ext.floatValue());
        break;
    case 6:
        message.setAttribute(key, ext.doubleValue());
        break;
    case 7:
        message.setAttribute(key, ext.stringValue());
        break;
    case 8:
        message.setAttribute(key, TQJsonString(ext.stringValue()));
        break;
    default:
        return false;
    }
    return true;
}

}  // namespace

TQChatReceiver::TQChatReceiver(const std::shared_ptr<TQManagerContext>& context,
                               TQConversationManager& conversations, TQChatNotifier& notifier, TQChatSender& sender,
                               TQChatAttachments& attachments, TQChatDebugCommands& debug)
    : mConfigManager(context->configPtr()),
      mSessionManager(context->sessionPtr()),
      mConnection(&context->connection()),
      mDatabase(context->databasePtr()),
      mChatClient(&mConnection->getChatClient()),
      mConversationManager(&conversations),
      mNotifier(notifier),
      mSender(sender),
      mAttachments(attachments),
      mDebug(debug),
      mBacklog(std::make_shared<TQReceivedBacklog>(kMaxWaitingMessages, kMaxWaitingBytes)) {
    mBacklog->setClient(mChatClient);
    mChatClient->setPagingGate(mBacklog);
    mChatClient->addChatHandler(this);
}

void TQChatReceiver::detach() {
    // No task is left to register this handler again: once this returns no
    // handler call of the protocol client is under way.
    mChatClient->removeChatHandler(this);
    // Pages held for the listeners go on without them; tasks still queued
    // release their messages later, into a backlog that no longer reaches
    // the client.
    mChatClient->setPagingGate(nullptr);
    mBacklog->setClient(nullptr);
}

// ---- Known groups and chat rooms

void TQChatReceiver::setGroupManager(TQGroupLookup* groupManager) { mGroupManager = groupManager; }

void TQChatReceiver::onUpdateMyGroupList(const std::vector<std::shared_ptr<TQGroup>>& groups) {
    if (mSessionManager->loginState() == TQSessionManager::NOT_LOGGED_IN) return;
    TQMap<std::string, std::shared_ptr<TQGroup>>::container_type byId;
    for (const std::shared_ptr<TQGroup>& group : groups)
        if (group) byId[group->groupId()] = group;
    mJoinedGroups = std::move(byId);
}

void TQChatReceiver::onUpdateMyChatroomList(const std::vector<std::shared_ptr<TQChatroom>>& chatrooms) {
    if (mSessionManager->loginState() == TQSessionManager::NOT_LOGGED_IN) return;
    TQMap<std::string, std::shared_ptr<TQChatroom>>::container_type byId;
    for (const std::shared_ptr<TQChatroom>& room : chatrooms)
        if (room) byId[room->chatroomId()] = room;
    mJoinedChatrooms = std::move(byId);
}

void TQChatReceiver::onLogout() {
    mJoinedGroups.clear();
    mJoinedChatrooms.clear();
    // A group list the group manager queued before this logout runs after
    // it, maybe once the next user is in: forgotten again behind it.
    mNotifier.postTask([this] { mJoinedGroups.clear(); });
}

// ---- Received items

bool TQChatReceiver::hasMediaBody(const TQMessage& message) {
    for (const std::shared_ptr<TQMessageBody>& body : message.bodies()) {
        const TQMessageBody::TQMessageBodyType type = body->type();
        if (type == TQMessageBody::IMAGE || type == TQMessageBody::VIDEO || type == TQMessageBody::VOICE) return true;
    }
    return false;
}

std::shared_ptr<TQMessage> TQChatReceiver::fromProtocolMessage(const protocol::Message& wire,
                                                               const std::string& loginUser) {
    const protocol::MessageBody* body = wire.body();
    if (!body) return nullptr;
    const int wireType = body->type();
    if (wireType != protocol::MessageBody::kChat && wireType != protocol::MessageBody::kGroupChat &&
        wireType != protocol::MessageBody::kChatroom)
        return nullptr;
    const auto chatType = static_cast<TQMessage::TQChatType>(wireType - 1);
    const std::string user = toLowerCase(loginUser);
    const std::string metaFrom = wire.from().name();
    std::string from = body->from().name();
    std::string to = body->to().name();
    // One-to-one, the server's word on who sent the item is what counts: the
    // body's sender is the peer's to write.
    if (chatType == TQMessage::SINGLE && !metaFrom.empty() && from != metaFrom) {
        if (!from.empty())
            logger().warn() << "received message " << wire.id() << ": sender "
                            << protocol::BaseNode::escapedText(from) << " replaced by "
                            << protocol::BaseNode::escapedText(metaFrom);
        from = metaFrom;
    }
    if (from.empty()) from = metaFrom;
    if (to.empty()) to = wire.to().name();

    const std::string id = int64ToString(static_cast<long long>(wire.id()));
    const bool ownSend = !user.empty() && toLowerCase(from) == user;
    // Received one-to-one, the item is the sender's conversation with the
    // user: the body's `to` (the peer's to write) cannot file it elsewhere.
    if (chatType == TQMessage::SINGLE && !ownSend && !user.empty() && toLowerCase(to) != user) {
        logger().warn() << "received message " << id << ": addressed to " << protocol::BaseNode::escapedText(to)
                        << ", filed under its sender";
        to = loginUser;
    }
    std::shared_ptr<TQMessage> message;
    if (ownSend) {
        // Sent by this user from another device.
        message = TQMessage::createSendMessage(from, to, nullptr, chatType);
        message->setMsgId(id);
        message->setStatus(TQMessage::SUCCESS);
    } else {
        message = TQMessage::createReceiveMessage(from, to, nullptr, chatType, id);
    }
    message->setTimestamp(static_cast<std::int64_t>(wire.timestamp()));
    message->setLocalTime(getCurrentTimeMs());
    // A message carries one body in practice, and a handful of attributes:
    // one item of many tiny contents or exts must not become a message many
    // times its size on the wire, kept, stored and loaded again.
    std::size_t bodies = 0;
    std::size_t droppedBodies = 0;
    for (const std::unique_ptr<protocol::MessageBodyContent>& content : body->contents()) {
        if (!content) continue;
        if (bodies == kMaxReceivedBodies) {
            ++droppedBodies;
            continue;
        }
        if (std::shared_ptr<TQMessageBody> converted = toBody(*content)) {
            message->addBody(converted);
            ++bodies;
        }
    }
    std::set<std::string> keys;
    std::size_t droppedAttributes = 0;
    for (const std::unique_ptr<protocol::KeyValue>& ext : body->exts()) {
        if (!ext) continue;
        if (keys.size() == kMaxReceivedAttributes && keys.count(ext->key()) == 0) {
            ++droppedAttributes;
            continue;
        }
        if (takeExt(*message, *ext)) keys.insert(ext->key());
    }
    if (droppedBodies > 0)
        logger().warn() << "received message " << id << ": kept the first " << bodies << " bodies, dropped "
                        << droppedBodies;
    if (droppedAttributes > 0)
        logger().warn() << "received message " << id << ": kept the first " << keys.size()
                        << " attributes, dropped " << droppedAttributes;
    // The conversation is the case-folded id.
    message->setConversationId(toLowerCase(!user.empty() && toLowerCase(to) == user ? from : to));
    // Only messages with files get (and create) a folder.
    if (TQChatAttachments::hasAttachmentBody(*message)) mAttachments.setAttachmentLocalPaths(message, user);
    return message;
}

std::shared_ptr<TQMessage> TQChatReceiver::applyAck(const std::string& id, const std::string& from, int ackType) {
    const std::shared_ptr<TQMessage> message = mSender.getMessageById(id);
    // Only the peer a message went to acknowledges it.
    if (!message || message->msgDirection() != TQMessage::SEND || from.empty() ||
        toLowerCase(message->to()) != toLowerCase(from))
        return nullptr;
    if (ackType == 0)
        message->setIsReadAcked(true);
    else
        message->setIsDeliverAcked(true);
    mConversationManager->updateMessage(message);
    return message;
}

bool TQChatReceiver::handleMessages(std::vector<protocol::Message*>& messages) {
    // Acknowledgements of sends read before these items are stored first:
    // a read or delivery acknowledgement among them names the server's id.
    mSender.flushAcknowledged();
    // The items belong to the login of the connection they came on: once it
    // ended they belong to nobody logged in now, and the page stays with the
    // service for that user's next login. What they change in the store
    // changes while it is current (the logout waits for that).
    const TQLoginRef login = mConnection->connectionLogin();
    const TQLogin::Scope scope(login);
    if (!scope) return false;
    const std::string user = login->user();
    Batch deliveryAcks;
    Batch readAcks;
    Batch commands;
    Batch received;
    std::set<std::string> pageIds;
    std::vector<std::shared_ptr<TQMessage>> toStore;
    const std::shared_ptr<TQChatConfigs> configs = mConfigManager->getChatConfigs();
    const bool deliveryAck = configs && configs->getRequireDeliveryAck();

    // Converted first, so one query finds the ids already stored, and one
    // the commands already taken.
    std::vector<std::shared_ptr<TQMessage>> converted(messages.size());
    std::vector<std::string> ids;
    std::vector<std::string> commandIds;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const protocol::Message* wire = messages[i];
        if (!wire || !wire->body()) continue;
        const int type = wire->body()->type();
        if (type == protocol::MessageBody::kDeliverAck || type == protocol::MessageBody::kReadAck) continue;
        converted[i] = fromProtocolMessage(*wire, user);
        if (converted[i])
            (TQChatSender::isCmdMessage(*converted[i]) ? commandIds : ids).push_back(converted[i]->msgId());
    }
    const std::set<std::string> stored = mDatabase->existingMessageIds(ids);
    const std::set<std::string> taken = mDatabase->receivedCommandIds(commandIds);
    // The commands this page hands on, debug commands included (their
    // actions run once the page is stored).
    std::vector<std::string> takenNow;
    std::vector<std::pair<std::shared_ptr<TQMessage>, std::string>> debugCommands;

    for (std::size_t i = 0; i < messages.size(); ++i) {
        const protocol::Message* wire = messages[i];
        if (!wire || !wire->body()) continue;
        const protocol::MessageBody& body = *wire->body();
        if (body.type() == protocol::MessageBody::kDeliverAck || body.type() == protocol::MessageBody::kReadAck) {
            const bool read = body.type() == protocol::MessageBody::kReadAck;
            const std::string acked = int64ToString(static_cast<long long>(body.ackMessageId()));
            if (const std::shared_ptr<TQMessage> message = applyAck(acked, wire->from().name(), read ? 0 : 1))
                (read ? readAcks : deliveryAcks)[message->conversationId()].push_back(message);
            continue;
        }
        const std::shared_ptr<TQMessage>& message = converted[i];
        if (!message) continue;
        const std::string id = message->msgId();
        const bool single = message->chatType() == TQMessage::SINGLE;
        if (TQChatSender::isCmdMessage(*message)) {
            // A command is taken once, however it comes again: its page
            // served again (after a restart too), or resent by its sender
            // under the same id.
            if (!pageIds.insert(id).second || taken.count(id) != 0) continue;
            takenNow.push_back(id);
            if (TQChatDebugCommands::isDebugCommand(*message)) {
                debugCommands.emplace_back(message, wire->from().name());
                continue;
            }
            commands[message->conversationId()].push_back(message);
            if (single && deliveryAck) mSender.sendAck(message, 1, login);
            continue;
        }
        // A repeat (in this page, or stored by an earlier one) goes quietly.
        if (!pageIds.insert(id).second || stored.count(id) != 0) continue;
        // Acknowledged first, so the row keeps the flag.
        if (single && deliveryAck) mSender.sendAck(message, 1, login);
        received[message->conversationId()].push_back(message);
        toStore.push_back(message);
    }
    // The page's rows and the commands it hands on, in one transaction
    // (should that fail, one by one), durable before the page is confirmed;
    // its messages pending until announced. Inside the login's scope: its
    // logout clears what is pending after this.
    mConversationManager->storeReceivedPage(toStore, takenNow);
    for (const auto& [message, sender] : debugCommands) mDebug.handleDebugCommand(message, sender, login);

    // Each batch waits for the listeners from here until its task has run
    // (or was dropped): while too much waits, no further page is asked for.
    const auto waiting = [this](const std::vector<std::shared_ptr<TQMessage>>& messages, bool fresh) {
        std::size_t bytes = 0;
        for (const std::shared_ptr<TQMessage>& message : messages)
            bytes += fresh ? approximateMessageBytes(*message) : kAckedMessageShare;
        return mBacklog->enter(messages.size(), bytes);
    };
    const auto postCalls = [&](Batch& batch, bool fresh,
                               void (TQChatManagerListener::*slot)(const std::vector<std::shared_ptr<TQMessage>>&)) {
        for (auto& entry : batch) {
            std::shared_ptr<void> ticket = waiting(entry.second, fresh);
            mNotifier.postTask(login, [this, slot, ticket, messages = std::move(entry.second)] {
                mNotifier.callListeners([&](TQChatManagerListener& listener) { (listener.*slot)(messages); });
            });
        }
    };
    postCalls(deliveryAcks, false, &TQChatManagerListener::onReceiveHasDeliveredAcks);
    postCalls(readAcks, false, &TQChatManagerListener::onReceiveHasReadAcks);
    postCalls(commands, true, &TQChatManagerListener::onReceiveCmdMessages);
    for (auto& entry : received) {
        if (entry.second.empty()) continue;
        std::shared_ptr<void> ticket = waiting(entry.second, true);
        // Not run once the login is no longer told: its logout cleared what
        // was pending.
        mNotifier.postTask(login, [this, login, ticket, messages = std::move(entry.second)] {
            announceReceived(messages, login);
        });
    }
    return true;
}

void TQChatReceiver::announceReceived(const std::vector<std::shared_ptr<TQMessage>>& messages,
                                      const TQLoginRef& login) {
    const std::shared_ptr<TQMessage>& first = messages.front();
    const TQMessage::TQChatType before = first->chatType();
    const bool keep = checkReceivedMessageTarget(first, login);
    if (first->chatType() != before) {
        // A joined chat room's items arrive as group items: the whole batch
        // is the room's, in memory and in the store (the login's, while it
        // is current).
        const TQLogin::Scope scope(login);
        for (const std::shared_ptr<TQMessage>& message : messages) {
            message->setChatType(first->chatType());
            if (scope) mConversationManager->updateMessage(message);
        }
    }
    const std::uint64_t droppedBefore = mAttachments.receiptDownloadsDropped();
    for (const std::shared_ptr<TQMessage>& message : messages)
        if (hasMediaBody(*message)) mAttachments.queueDownload(message, true, keep, login, true);
    // One line for the batch, not one per message of a flood.
    if (const std::uint64_t droppedNow = mAttachments.receiptDownloadsDropped(); droppedNow != droppedBefore)
        logger().warn() << "thumbnail downloads of received messages dropped: " << droppedNow - droppedBefore << " ("
                        << droppedNow << " so far)";
    // No longer pending, and counted in their conversation (one loading its
    // counters meanwhile counts them once, whichever comes first).
    const std::shared_ptr<TQConversation> conversation = mConversationManager->takeArrivals(messages, keep);
    if (!keep) return;
    if (!conversation) {
        // A new conversation's row goes to the login's store only.
        const TQLogin::Scope scope(login);
        if (scope)
            mConversationManager->getConversationForMessage(
                *first, true, mSessionManager->loginState() != TQSessionManager::NOT_LOGGED_IN);
    }
    mNotifier.callListeners([&](TQChatManagerListener& listener) { listener.onReceiveMessages(messages); });
}

bool TQChatReceiver::checkReceivedMessageTarget(const std::shared_ptr<TQMessage>& message,
                                                const TQLoginRef& login) {
    if (!message || message->chatType() == TQMessage::SINGLE) return true;
    // The group or room as the item names it: its conversation is the
    // case-folded id, the service's records are keyed as the service has it.
    const std::string id = message->to();
    bool known = false;
    synchronize(&mJoinedGroups, [&] { known = mJoinedGroups.getContainer().count(id) != 0; });
    if (known) return true;
    synchronize(&mJoinedChatrooms, [&] { known = mJoinedChatrooms.getContainer().count(id) != 0; });
    if (known) {
        message->setChatType(TQMessage::CHATROOM);
        return true;
    }
    if (message->chatType() == TQMessage::CHATROOM) return false;

    TQGroupLookup* groups = mGroupManager.load();
    if (!groups) return false;
    TQError error;
    const std::shared_ptr<TQGroup> group = groups->lookupGroup(login, id, error);
    if (!group || error.mErrorCode != TQError::NO_ERROR) return false;
    const std::string& user = login->user();
    if (user.empty()) return false;
    bool member = group->groupOwner() == user;
    if (!member) {
        const TQGroupPrivate::Locked fields = TQGroupPrivate::of(*group).locked();
        if (const std::vector<std::string>* members = fields->members.get())
            for (const std::string& name : *members)
                if (name == user) member = true;
    }
    return member && groups->saveMyGroup(login, group);
}

}  // namespace quorlin

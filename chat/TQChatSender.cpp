// Sending: the send operations, the upload step of messages with
// attachments, read and delivery acknowledgements.
#include "chat/TQChatSender.h"

#include <climits>
#include <utility>

#include "chat/TQChatSending.h"
#include "chat/TQConversationPrivate.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQTimeScale.h"
#include "foundation/TQUtils.h"
#include "protocol/ChatClient.h"
#include "protocol/JID.h"
#include "protocol/KeyValue.h"
#include "protocol/MessageNodes.h"

namespace quorlin {

namespace {

TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

constexpr const char* kMaxMessageId = "9223372036854775807";

// The wire's 32-bit length field holds any length an attachment may have.
std::int32_t wireLength(std::int64_t length) {
    return static_cast<std::int32_t>(std::max<std::int64_t>(INT_MIN, std::min<std::int64_t>(INT_MAX, length)));
}

// The file fields every attachment content carries.
void fillFileContent(protocol::MessageBodyContent& content, const TQFileMessageBody& body) {
    content.setDisplayName(body.displayName());
    content.setRemotePath(body.remotePath());
    content.setSecretKey(body.secretKey());
    content.setFileLength(wireLength(body.fileLength()));
}

protocol::MessageBodyContent* toContent(const std::shared_ptr<TQMessageBody>& body) {
    auto content = std::make_unique<protocol::MessageBodyContent>(static_cast<int>(body->type()));
    switch (body->type()) {
    case TQMessageBody::TEXT:
        content->setText(static_cast<const TQTextMessageBody&>(*body).text());
        break;
    case TQMessageBody::IMAGE: {
        const auto& image = static_cast<const TQImageMessageBody&>(*body);
        fillFileContent(*content, image);
        content->setThumbnailDisplayName(image.thumbnailDisplayName());
        const TQImageMessageBody::Size thumbnail = image.thumbnailSize();
        content->setThumbnailSize({thumbnail.width, thumbnail.height});
        const TQImageMessageBody::Size size = image.size();
        content->setSize({size.width, size.height});
        break;
    }
    case TQMessageBody::VIDEO: {
        const auto& video = static_cast<const TQVideoMessageBody&>(*body);
        fillFileContent(*content, video);
        content->setThumbnailRemotePath(video.thumbnailRemotePath());
        content->setThumbnailSecretKey(video.thumbnailSecretKey());
        content->setDuration(video.duration());
        const TQVideoMessageBody::Size size = video.size();
        content->setSize({size.width, size.height});
        break;
    }
    case TQMessageBody::LOCATION: {
        const auto& location = static_cast<const TQLocationMessageBody&>(*body);
        content->setLatitude(location.latitude());
        content->setLongitude(location.longitude());
        content->setAddress(location.address());
        break;
    }
    case TQMessageBody::VOICE: {
        const auto& voice = static_cast<const TQVoiceMessageBody&>(*body);
        fillFileContent(*content, voice);
        content->setDuration(voice.duration());
        break;
    }
    case TQMessageBody::FILE:
        fillFileContent(*content, static_cast<const TQFileMessageBody&>(*body));
        break;
    case TQMessageBody::COMMAND: {
        const auto& command = static_cast<const TQCmdMessageBody&>(*body);
        content->setAction(command.action());
        for (const auto& [name, value] : command.params()) content->addParam(new protocol::KeyValue(name, value));
        break;
    }
    }
    return content.release();
}

// The attribute read as T, as an ext of T's wire type.
template <class T>
protocol::KeyValue* extOf(const TQMessage& message, const std::string& key) {
    T value{};
    message.getAttribute(key, value);
    return new protocol::KeyValue(key, value);
}

// The attribute as an ext of its type; null for types the wire has no ext for.
protocol::KeyValue* toExt(const TQMessage& message, const std::string& key, int type) {
    switch (type) {
    case TQAttributeValue::BOOL:
        return extOf<bool>(message, key);
    case TQAttributeValue::INT:
        return extOf<int>(message, key);
    case TQAttributeValue::UINT:
        return extOf<unsigned int>(message, key);
    case TQAttributeValue::INT64:
        return extOf<std::int64_t>(message, key);
    case TQAttributeValue::FLOAT:
        return extOf<float>(message, key);
    case TQAttributeValue::DOUBLE:
        return extOf<double>(message, key);
    case TQAttributeValue::STRING:
        return extOf<std::string>(message, key);
    case TQAttributeValue::JSONSTRING: {
        protocol::KeyValue* ext = extOf<std::string>(message, key);
        ext->setType(8);
        return ext;
    }
    default:
        return nullptr;
    }
}

}  // namespace

TQChatSender::TQChatSender(std::shared_ptr<TQManagerContext> context, TQConversationManager& conversations,
                           TQChatNotifier& notifier, TQChatAttachments& attachments, const std::atomic<bool>& closing)
    : mContext(std::move(context)),
      mSessionManager(mContext->sessionPtr()),
      mConnection(&mContext->connection()),
      mChatClient(&mConnection->getChatClient()),
      mConversationManager(&conversations),
      mNotifier(notifier),
      mAttachments(attachments),
      mClosing(closing),
      mGroupDomain(mContext->config().getGroupDomain()),
      mFastQueue(TQTaskQueue::create(1, "FastMessageQueue")),
      mSlowQueue(TQTaskQueue::create(2, "SlowMessageQueue")) {
    // The window hears of the connection from the connection itself, at
    // once: the listeners' calls may come late behind a slow listener.
    mConnection->addHealthWatcher(this);
}

void TQChatSender::healthChanged() { wakeWindow(); }

void TQChatSender::stop() {
    // Once this returns the connection calls nothing here.
    mConnection->removeHealthWatcher(this);
    // The window's worker sees the manager's flag at its next look, and so
    // does an upload's abort check. The upload steps first: one may still
    // hand its message to the window.
    wakeWindow();
    mSlowQueue.reset();
    mFastQueue.reset();
}

void TQChatSender::detach() { mChatClient->removeSyncTrackHandler(this); }

void TQChatSender::onLoginEnding() {
    // The login value has ended: the window ends its sends at its next look
    // (and seeks no connection an upload step of the login asked for), an
    // upload under way aborts, and sends queued for the login do nothing
    // once they start.
    wakeWindow();
}

// ---- Predicates and the sending map

bool TQChatSender::isSendableMessageId(const std::string& id) {
    const std::string max = kMaxMessageId;
    if (id.empty() || id.size() > max.size() || id[0] == '0') return false;
    for (char c : id)
        if (c < '0' || c > '9') return false;
    return id.size() < max.size() || id <= max;
}

bool TQChatSender::isCmdMessage(const TQMessage& message) {
    for (const std::shared_ptr<TQMessageBody>& body : message.bodies())
        if (body->type() == TQMessageBody::COMMAND) return true;
    return false;
}

bool TQChatSender::addSendingMessage(const std::shared_ptr<Sending>& send) {
    return mSendingMessages.insert({send->id, send}).second;
}

void TQChatSender::removeSendingMessage(const std::string& id) { mSendingMessages.erase(id); }

std::shared_ptr<TQMessage> TQChatSender::sendingMessage(const std::string& id) {
    std::shared_ptr<TQMessage> found;
    synchronize(&mSendingMessages, [&] {
        const auto it = mSendingMessages.getContainer().find(id);
        if (it != mSendingMessages.getContainer().end()) found = it->second->message;
    });
    return found;
}

std::shared_ptr<TQMessage> TQChatSender::getMessageById(const std::string& id) {
    const std::shared_ptr<TQMessage> found = sendingMessage(id);
    return found ? found : mConversationManager->loadMessage(id);
}

// ---- Send operations

void TQChatSender::sendMessage(std::shared_ptr<TQMessage> message) { queueSend(std::move(message), true); }

void TQChatSender::resendMessage(std::shared_ptr<TQMessage> message) { queueSend(std::move(message), false); }

void TQChatSender::queueSend(std::shared_ptr<TQMessage> message, bool append) {
    if (!message) return;
    // The conversation is the case-folded id: a message to "Bob" is bob's.
    if (const std::string conversationId = message->conversationId(); conversationId != toLowerCase(conversationId))
        message->setConversationId(toLowerCase(conversationId));
    const std::string id = message->msgId();
    if (message->bodies().empty() || !isSendableMessageId(id)) {
        // A Meta id read from anything else would not be the message's: the
        // acknowledgement could never find it.
        logger().error() << "TQChatSender::sendMessage(): invalid message id or no body: " << id;
        mNotifier.reportFailure(message->callback(), message, std::make_shared<TQError>(TQError::MESSAGE_INVALID), false);
        return;
    }
    // An upload gives the bodies remote paths and secrets the row written
    // now lacks: the outcome of such a send stores the whole message.
    const bool attachments = TQChatAttachments::hasAttachmentBody(*message);
    const auto send = std::make_shared<Sending>(message, mContext->login(), append && !attachments);
    {
        // Entered while the login is current: the logout that ends it finds
        // the send in the map, and its message DELIVERING or not yet.
        const TQLogin::Scope scope(send->login);
        if (!scope) {
            mNotifier.reportFailure(message->callback(), message, std::make_shared<TQError>(TQError::USER_NOT_LOGIN), false);
            return;
        }
        if (!addSendingMessage(send)) {
            // Its acknowledgement could not be told from the other's: refused.
            logger().warn() << "TQChatSender::sendMessage(): " << id << " is being sent already";
            mNotifier.reportFailure(message->callback(), message,
                                    std::make_shared<TQError>(TQError::MESSAGE_INVALID, kIdBeingSent), false);
            return;
        }
        if (append) {
            // The item goes out as the user of its login: its row says so
            // from the start, and needs no rewrite once the item is accepted.
            if (message->from().empty()) message->setFrom(send->login->user());
            if (!isCmdMessage(*message)) {
                // The row is written before the call returns (on this thread
                // when the conversations' worker has nothing queued): a
                // process that dies the moment after leaves the message in
                // the store, where the next open marks it FAIL, instead of a
                // message the application handed over vanishing without a
                // trace; and the acknowledgement finds the row to move.
                const bool persist = mSessionManager->loginState() != TQSessionManager::NOT_LOGGED_IN;
                if (const std::shared_ptr<TQConversation> conversation =
                        mConversationManager->getConversationForMessage(*message, true, persist))
                    TQConversationPrivate::of(*conversation).appendMessageNow(message);
                else
                    mConversationManager->insertMessage(message);
            }
            message->setStatus(TQMessage::DELIVERING);
        }
    }
    if (attachments)
        mSlowQueue->addTask([this, send] { uploadBeforeSend(send); });
    else
        queueWindowSend(send);
}

bool TQChatSender::beginSend(Sending& send) {
    const TQLogin::Scope scope(send.login);
    {
        const std::lock_guard<std::mutex> ending(mSendEndMutex);
        if (send.ended) return false;
        if (scope) {
            if (send.message->status() != TQMessage::DELIVERING) {
                send.message->setStatus(TQMessage::DELIVERING);
                mNotifier.tellStatusChanged(send.message, std::make_shared<TQError>(TQError::NO_ERROR), false, send.login);
            }
            return true;
        }
    }
    // Its login ended before the task began.
    failSend(send, nullptr);
    return false;
}

void TQChatSender::uploadBeforeSend(const std::shared_ptr<Sending>& send) {
    if (!beginSend(*send)) return;
    Sending& sending = *send;
    const TQLoginRef& login = sending.login;
    std::shared_ptr<TQError> failure;
    sending.step = Sending::Step::NextTry;
    while (sending.hasTryLeft() && !mClosing) {
        logger().warn() << sending.beginTry();
        if (!login->isCurrent()) {
            logger().error() << sending.loggedOutLine();
            break;
        }
        // The files go up once the try has a connection to send on, as the
        // window's try would wait for it.
        sending.step = Sending::Step::WaitConnection;
        const auto until = std::chrono::steady_clock::now() + connectionWait();
        TQSessionConnection::ConnectionWaitResult waited;
        for (;;) {
            waited = mConnection->awaitConnection(sending.firstTry, until, login);
            if (waited != TQSessionConnection::ConnectionWaitResult::CONNECT_FAILED) break;
            // A failed connect costs the try as in the window: not when it
            // paid for one since the last reconnect delay ran out.
            if (sending.payForFailedConnect(mConnection->delayedConnects())) break;
        }
        if (waited == TQSessionConnection::ConnectionWaitResult::LOGGED_OUT) {
            logger().error() << sending.loggedOutLine();
            break;
        }
        if (waited != TQSessionConnection::ConnectionWaitResult::CONNECTED) {
            logger().error() << sending.connectionWaitFailed();
            continue;
        }
        if (mClosing) break;
        bool abort = false;
        if (mAttachments.uploadAttachments(sending.message, sending.hasTryLeft(), abort, failure, login)) {
            // The window sends it within this try.
            sending.step = Sending::Step::TryBegun;
            queueWindowSend(send);
            return;
        }
        // An unusable file, or the last try's failed upload, ends the send.
        if (abort || failure) break;
        sending.step = Sending::Step::NextTry;
    }
    // This manager going on its own: what it posts is silenced anyway.
    if (mClosing) return;
    failSend(sending, failure);
}

void TQChatSender::failSend(Sending& send, std::shared_ptr<TQError> failure) {
    const TQLogin::Scope scope(send.login);
    const std::lock_guard<std::mutex> ending(mSendEndMutex);
    if (send.ended) return;
    send.ended = true;
    const std::shared_ptr<TQMessage>& message = send.message;
    // The login's end is the outcome, whatever else the send met.
    if (!scope)
        failure = std::make_shared<TQError>(TQError::USER_NOT_LOGIN);
    else if (!failure)
        failure = std::make_shared<TQError>(TQError::SERVER_NOT_REACHABLE);
    message->setStatus(TQMessage::FAIL);
    if (scope) {
        removeSendingMessage(send.id);
        // Stored before the report goes out, so a listener reads what it hears.
        if (!isCmdMessage(*message)) mConversationManager->updateMessage(message);
    }
    // Otherwise the message stays in the map: the logout that ends the login
    // stores it (in the login's own store).
    mNotifier.postOutcome(message->callback(), message, failure, false);
}

void TQChatSender::endSendsOfEndedLogin() {
    // What the service accepted while the login was current is stored and
    // told as accepted, in the login's store.
    flushAcknowledged(true);
    std::vector<std::shared_ptr<Sending>> sends;
    // An acknowledgement in progress finishes its re-key first.
    const std::lock_guard<std::mutex> ending(mSendEndMutex);
    synchronize(&mSendingMessages, [&] {
        for (const auto& entry : mSendingMessages.getContainer()) sends.push_back(entry.second);
        mSendingMessages.getContainer().clear();
    });
    // Those still under way fail (their tasks, woken or yet to start, do
    // nothing more); those told already keep the outcome they reached, which
    // was not stored yet.
    for (const std::shared_ptr<Sending>& send : sends) {
        const std::shared_ptr<TQMessage>& message = send->message;
        if (!send->ended) {
            send->ended = true;
            message->setStatus(TQMessage::FAIL);
            mNotifier.postOutcome(message->callback(), message, std::make_shared<TQError>(TQError::USER_NOT_LOGIN), false);
        }
        if (!isCmdMessage(*message)) mConversationManager->updateMessage(message);
    }
}

void TQChatSender::toProtocolMessage(const std::shared_ptr<TQMessage>& message, protocol::Message& wire,
                                     const std::string& sender) {
    int chatType = protocol::MessageBody::kChat;
    if (message->chatType() == TQMessage::GROUP) chatType = protocol::MessageBody::kGroupChat;
    if (message->chatType() == TQMessage::CHATROOM) chatType = protocol::MessageBody::kChatroom;
    // The item goes out as the user of its login, whoever the message names.
    if (message->from().empty()) message->setFrom(sender);
    auto body = std::make_unique<protocol::MessageBody>(chatType, protocol::JID(sender),
                                                        protocol::JID(message->to()), nullptr);
    for (const std::shared_ptr<TQMessageBody>& each : message->bodies()) body->addContent(toContent(each));
    for (const auto& [key, value] : message->ext())
        if (value) body->addExt(toExt(*message, key, value->type()));
    wire.setBody(body.release());
}

// ---- Acknowledgements of sent items (connection worker)

int TQChatSender::resultCodeOf(const protocol::SyncDL& response, const TQMessage& message) {
    const protocol::Status* status = response.status();
    const int errorCode = status ? status->errorCode() : 0;
    const std::string reason = status ? status->reason() : std::string();
    // Reasons are compared for equality, not searched.
    if (errorCode == 0) return TQError::NO_ERROR;
    if (errorCode == 1 && reason == "blocked") {
        if (message.chatType() == TQMessage::GROUP) return TQError::GROUP_PERMISSION_DENIED;
        if (message.chatType() == TQMessage::CHATROOM) return TQError::CHATROOM_PERMISSION_DENIED;
        return TQError::USER_PERMISSION_DENIED;
    }
    if (errorCode == 1 && reason == "group not found") return TQError::GROUP_NOT_EXIST;
    if (errorCode == 7 && reason == "sensitive words") return TQError::MESSAGE_INCLUDE_ILLEGAL_CONTENT;
    return TQError::SERVER_UNKNOWN_ERROR;
}

void TQChatSender::handleTrack(const protocol::SyncDL& response) {
    const std::string metaId = std::to_string(response.metaId());
    const protocol::Status* status = response.status();
    if (status && status->errorCode() == 0 && status->reason() == "blocked by mod_antispam")
        logger().warn() << "message: " << metaId << " was blocked by anti-spam";
    // Only a send in the window is waiting for an answer: one for anything
    // else (a send ended meanwhile, an id nobody sent) completes nothing.
    if (const std::shared_ptr<Sending> send = takeWindowSend(metaId)) acknowledgeWindowSend(send, response);
}

// ---- Read and delivery acknowledgements

bool TQChatSender::sendAck(const std::shared_ptr<TQMessage>& message, int ackType) {
    return sendAck(message, ackType, mContext->login());
}

bool TQChatSender::sendAck(const std::shared_ptr<TQMessage>& message, int ackType, const TQLoginRef& login) {
    if (!message || message->msgDirection() == TQMessage::SEND) return false;
    if (ackType == 0 && message->isReadAcked()) return false;
    if (ackType == 1 && message->isDeliverAcked()) return false;
    const std::string id = message->msgId();
    if (id.empty() || message->chatType() != TQMessage::SINGLE) return false;
    // Only on its login's connection.
    const TQLogin::Scope scope(login);
    if (!scope || !mConnection->isConnected()) return false;
    // Marked before the item leaves: whoever sees the acknowledgement on the
    // wire sees the message marked.
    if (ackType == 0)
        message->setIsReadAcked(true);
    else
        message->setIsDeliverAcked(true);
    // From and to as the received message has them: the acknowledged item's.
    const int type = ackType == 0 ? protocol::MessageBody::kReadAck : protocol::MessageBody::kDeliverAck;
    auto* body = new protocol::MessageBody(type, protocol::JID(message->from()), protocol::JID(message->to()),
                                           static_cast<std::uint64_t>(stringToInt64(id)));
    protocol::Message wire(protocol::JID(message->from()), body, 0);
    mChatClient->sendMeta(wire, nullptr, -1, true);
    return true;
}

void TQChatSender::sendReadAckForMessage(std::shared_ptr<TQMessage> message) {
    if (!message) return;
    const TQLoginRef login = mContext->login();
    if (!login) return;
    mSlowQueue->addTask([this, message, login] {
        // The flag goes to the store of the login it was sent for.
        const TQLogin::Scope scope(login);
        if (!scope || !sendAck(message, 0, login)) return;
        mConversationManager->updateMessage(message);
    });
}

}  // namespace quorlin

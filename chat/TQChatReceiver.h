#ifndef QUORLIN_CHAT_TQCHATRECEIVER_H
#define QUORLIN_CHAT_TQCHATRECEIVER_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "TQChatroom.h"
#include "TQGroup.h"
#include "TQMessage.h"
#include "chat/TQChatAttachments.h"
#include "chat/TQChatDebugCommands.h"
#include "chat/TQChatNotifier.h"
#include "chat/TQConversationManager.h"
#include "chat/TQGroupLookup.h"
#include "chat/TQReceivedBacklog.h"
#include "client/TQConfigManager.h"
#include "client/TQLogin.h"
#include "client/TQManagerContext.h"
#include "client/TQSessionConnection.h"
#include "client/TQSessionManager.h"
#include "protocol/Handlers.h"
#include "store/TQDatabase.h"
#include "tqstl"

namespace quorlin {

class TQChatSender;

namespace protocol {
class ChatClient;
class Message;
}  // namespace protocol

// The chat manager's receive side: the protocol client's chat handler. On
// the connection worker it turns received items into messages, applies read
// and delivery acknowledgements to sent messages, hands debug commands on,
// drops repeats, stores the rest and posts the announcements, per
// conversation, to the callback thread; there the group and chat-room filter
// decides what the listeners hear.
//
// The items belong to the connection's login: items of a connection whose
// login has ended are dropped (the page is left unconfirmed, for the next
// login), and so are announcements still queued when it ends (those ahead of
// the final notice of a session the service ended are told, as that notice
// is). What it posts waits for the listeners (the backlog): while too much
// waits, no further page is asked for.
class TQChatReceiver : public protocol::ChatHandler {
public:
    // Bounds on what the network feeds (at a bound the rest is dropped with
    // a logged count):
    // - a received message keeps its first bodies and attributes (a message
    //   carries one body and a few attributes in practice);
    static constexpr std::size_t kMaxReceivedBodies = 8;
    static constexpr std::size_t kMaxReceivedAttributes = 256;
    // - received messages waiting for the listeners (posted, not yet told):
    //   past either bound the client asks for no further page of a queue
    //   until they are down to half.
    static constexpr std::size_t kMaxWaitingMessages = 1000;
    static constexpr std::size_t kMaxWaitingBytes = 8u << 20;

    // Becomes the protocol client's chat handler and paging gate.
    TQChatReceiver(const std::shared_ptr<TQManagerContext>& context, TQConversationManager& conversations,
                   TQChatNotifier& notifier, TQChatSender& sender, TQChatAttachments& attachments,
                   TQChatDebugCommands& debug);
    TQChatReceiver(const TQChatReceiver&) = delete;
    TQChatReceiver& operator=(const TQChatReceiver&) = delete;

    // Received chat items (see the class comment); false: the page is left
    // unconfirmed.
    bool handleMessages(std::vector<protocol::Message*>& messages) override;

    // The group manager, asked about groups of received messages that are
    // not among the user's known ones (null: none is asked).
    void setGroupManager(TQGroupLookup* groupManager);
    // The user's groups, by id, replace the known ones. Ignored while nobody
    // is logged in.
    void onUpdateMyGroupList(const std::vector<std::shared_ptr<TQGroup>>& groups);
    // The chat-room manager's list of joined rooms replaces the known ones.
    // Ignored while nobody is logged in.
    void onUpdateMyChatroomList(const std::vector<std::shared_ptr<TQChatroom>>& chatrooms);
    // The logout's part: the known groups and rooms go (the groups again
    // behind any list already queued for them).
    void onLogout();

    // The received chat item as a message of `user` (the receiving login's
    // user; null for anything but a one-to-one, group or chat-room item with
    // a body): its first kMaxReceivedBodies bodies and kMaxReceivedAttributes
    // attributes; in the conversation of its case-folded id, which for a
    // one-to-one item received is its sender (the user is its `to`).
    std::shared_ptr<TQMessage> fromProtocolMessage(const protocol::Message& wire, const std::string& user);
    // Whether a received message of `user` may be announced: one-to-one, or
    // of a known group or joined chat room (a known room makes it CHATROOM),
    // or of a group the service says the user is in (then recorded as the
    // user's).
    bool checkReceivedMessageTarget(const std::shared_ptr<TQMessage>& message, const TQLoginRef& login);

    // The manager is going: no longer the protocol client's chat handler;
    // pages held for the listeners go on without them.
    void detach();

private:
    // One conversation's new messages, on the callback thread, for login.
    void announceReceived(const std::vector<std::shared_ptr<TQMessage>>& messages, const TQLoginRef& login);
    // A read (ackType 0) or delivery (1) acknowledgement from `from` for
    // the sent message `id`; the message when it applies.
    std::shared_ptr<TQMessage> applyAck(const std::string& id, const std::string& from, int ackType);
    static bool hasMediaBody(const TQMessage& message);

    std::shared_ptr<TQConfigManager> mConfigManager;
    std::shared_ptr<TQSessionManager> mSessionManager;
    // The session's connection: whose login the items read belong to.
    TQSessionConnection* mConnection;
    std::shared_ptr<TQDatabase> mDatabase;
    protocol::ChatClient* mChatClient;
    TQConversationManager* const mConversationManager;
    TQChatNotifier& mNotifier;
    TQChatSender& mSender;
    TQChatAttachments& mAttachments;
    TQChatDebugCommands& mDebug;
    // Received messages posted for the listeners and not yet told: the
    // protocol client's paging gate.
    const std::shared_ptr<TQReceivedBacklog> mBacklog;
    std::atomic<TQGroupLookup*> mGroupManager{nullptr};
    // The groups and chat rooms the user is in, by id: what received items
    // are checked against. Filled by the group and chat-room managers.
    TQMap<std::string, std::shared_ptr<TQGroup>> mJoinedGroups;
    TQMap<std::string, std::shared_ptr<TQChatroom>> mJoinedChatrooms;
};

}  // namespace quorlin

#endif

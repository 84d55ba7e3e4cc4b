#ifndef QUORLIN_PROTOCOL_HANDLERS_H
#define QUORLIN_PROTOCOL_HANDLERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/LogText.h"

// The interfaces through which the protocol reports upward. Every call is made
// synchronously on the thread running protocol code at that moment, mostly the
// one receiving from the socket. Nodes passed by reference live on the
// caller's stack for the duration of the call only.
namespace quorlin::protocol {

class ConnectionBase;
class JID;
class Message;
class MUC;
class MUCBody;
class Notice;
class Provision;
class SyncDL;
class UnreadDL;

// Implemented by the client; called by the transport.
class ConnectionDataHandler {
public:
    virtual ~ConnectionDataHandler() = default;
    // One chunk of received bytes.
    virtual void handleReceivedData(ConnectionBase* connection, const std::string& data) = 0;
    // The TCP connection is established.
    virtual void handleConnect(ConnectionBase* connection) = 0;
    // The connection failed or was lost; reason is a ConnectionError.
    virtual void handleDisconnect(ConnectionBase* connection, int reason) = 0;
    // The transport's own report of a drop: the same, naming the connection
    // it belongs to (ConnectionBase::generation), so that a report arriving
    // after a newer connect can be told apart. By default, handleDisconnect.
    virtual void handleDrop(ConnectionBase* connection, int reason, std::uint64_t /*generation*/) {
        handleDisconnect(connection, reason);
    }
};

// Implemented by the client; called by the frame parser, one call per frame,
// each after handleFrameTrace with the frame's dump (unless the parser's log
// sink takes no client-area warnings; see Parser).
class CommandHandler {
public:
    virtual ~CommandHandler() = default;
    virtual void handleSync(SyncDL& sync) = 0;
    virtual void handleUnread(UnreadDL& unread) = 0;
    virtual void handleNotice(Notice& notice) = 0;
    virtual void handleProvision(Provision& reply) = 0;
    // A frame could not be used: it did not parse, named no command,
    // announced compression that cannot be undone, or was too long.
    virtual void handleParseError() = 0;
    virtual void handleDebugText(const std::string& text) = 0;
    // The frame's dump as a text made when it is read (LogText), valid for
    // the call: it is made from the frame's bytes, not from the node handed
    // over next. By default it is made at once and handed to
    // handleDebugText.
    virtual void handleFrameTrace(const LogText& dump) { handleDebugText(dump.text()); }
};

// Implemented by the session layer.
class ConnectionListener {
public:
    virtual ~ConnectionListener() = default;
    // Logged in on the sync connection.
    virtual void onConnect() = 0;
    // The connection is gone; reason is a ConnectionError.
    virtual void onDisConnect(int reason) = 0;
    // Never called by the protocol.
    virtual bool onQuery(int query) = 0;
    // The server answered an unread request.
    virtual void onPong() = 0;
    // The server asks the client to use another server.
    virtual void onRedirect(const std::string& host, int port) = 0;
};

// Implemented by the chat layer.
class ChatHandler {
public:
    virtual ~ChatHandler() = default;
    // The chat messages of one sync reply. The client owns the entries and
    // deletes the non-null ones afterwards; a handler takes one over by
    // setting it to null. Answers false when it kept nothing of the page
    // (it belongs to a login that has ended): the client then does not ask
    // for the next page, which the server may take as confirming this one,
    // and the server serves the page again to the next login.
    virtual bool handleMessages(std::vector<Message*>& messages) = 0;
};

// Implemented by the chat layer: whether more of what the service sends may
// come in now, while what came earlier may still wait for the application.
// Asked on the receiving thread. What is not admitted waits until the layer
// calls ChatClient::resumePaging (or the connection drops).
class PagingGate {
public:
    virtual ~PagingGate() = default;
    // Once a page was handed on: whether the next page of its queue may be
    // asked for. A page not admitted is held.
    virtual bool admitsNextPage() = 0;
    // Before each read of the connection once logged in: whether it may be
    // read. While it may not, nothing is read, pages the service pushes
    // unasked included: the transport holds the service back.
    virtual bool admitsReading() = 0;
};

// Implemented by the contact layer.
class RosterEventHandler {
public:
    virtual ~RosterEventHandler() = default;
    virtual void handleRosterEvent(int operation, const JID& from, std::string reason,
                                   std::string version) = 0;
};

// Implemented by the group and chat-room layers.
class MucEventHandler {
public:
    virtual ~MucEventHandler() = default;
    // A pushed event that is not the result of the user's own operation; the
    // body is valid during the call only.
    virtual void handleMucEvent(MUCBody* body) = 0;
};

// Receives the server's answer to an item sent with this handler.
class SyncTrackHandler {
public:
    virtual ~SyncTrackHandler() = default;
    // For items sent with a context of 0 or more.
    virtual void handleTrack(const SyncDL& /*response*/, int /*context*/) {}
    // For items sent with a context below 0.
    virtual void handleTrack(const SyncDL& /*response*/) {}
};

// Implemented by the group object; called by MUC.
class MUCOperationHandler {
public:
    virtual ~MUCOperationHandler() = default;
    virtual void handleOperationAck(MUC* muc, int operation, bool success, const SyncDL& response) = 0;
    // Answer true when the result is consumed: it then reaches no
    // MucEventHandler.
    virtual bool handleOperationResult(MUC* muc, int operation, bool success, MUCBody* body) = 0;
    // Whether a caller waits for the pushed result of the operation. Asked
    // only when a group and a chat room of one id are both filed, to pick
    // which of the two a result belongs to.
    virtual bool awaitsOperationResult(MUC* /*muc*/, int /*operation*/) { return false; }
};

} // namespace quorlin::protocol

#endif

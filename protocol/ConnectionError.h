#ifndef QUORLIN_PROTOCOL_CONNECTIONERROR_H
#define QUORLIN_PROTOCOL_CONNECTIONERROR_H

namespace quorlin::protocol {

// State of the sync connection.
enum ConnectionState {
    DISCONNECTED = 0,
    CONNECTING = 1,
    CONNECTED = 2,
};

// One numbering for the transport's and the client's results and for every
// disconnect reason handed to the session layer. 2 and 7..10 are unused.
enum ConnectionError {
    ConnNoError = 0,
    ConnNetworkError = 1,            // failed send or receive; an unusable frame
    ConnStreamClosed = 3,            // the peer closed the connection
    ConnConnectionRefused = 4,       // no socket, or the TCP connect failed
    ConnHostNotFound = 5,            // empty host, failed lookup, socket library
    ConnConnectTimeout = 6,          // the connect ran out of time
    ConnAuthenticationFailed = 11,   // login refused
    ConnUserRemoved = 12,            // the account was removed
    ConnUserLoginAnotherDevice = 13, // the account logged in elsewhere
    ConnUserDisconnected = 14,       // asked for by the session layer
    ConnNotConnected = 15,           // no socket, not connected or cancelled
};

} // namespace quorlin::protocol

#endif

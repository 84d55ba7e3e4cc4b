#ifndef QUORLIN_CHAT_TQCHATSENDING_H
#define QUORLIN_CHAT_TQCHATSENDING_H

// One send of the chat manager's sender, shared by its upload step and its
// send window.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "chat/TQChatSender.h"

namespace quorlin {

// One call of sendMessage or resendMessage, from its queueing to its outcome.
struct TQChatSender::Sending {
    Sending(std::shared_ptr<TQMessage> message, TQLoginRef login, bool rowWritten)
        : message(std::move(message)), id(this->message->msgId()), login(std::move(login)), rowWritten(rowWritten) {}

    const std::shared_ptr<TQMessage> message;
    // The id it was queued with: the wire id and the map key.
    const std::string id;
    const TQLoginRef login;
    // Its row was written whole when it was queued (sendMessage) and nothing
    // the send does changes what the row holds: the outcome stores the
    // acceptance alone; otherwise (a resend, or an upload that gives the
    // bodies their remote paths and secrets) the whole message.
    const bool rowWritten;
    // Its outcome was told (changed under mSendEndMutex).
    std::atomic<bool> ended{false};

    // ---- Its tries: before it enters the send window its upload step alone
    // changes these; in the window, under mWindowMutex.
    enum class Step {
        Queued,          // not yet in the window
        NextTry,         // a try is to begin (or none is left)
        TryBegun,        // its try began (for one with attachments, in its upload): it waits for a connection
        WaitConnection,  // its try waits for a connection until deadline
        OnWire,          // sent on `connection`, its acknowledgement due by deadline
        Resend,          // its connection ended: to go again within its try
    };
    Step step = Step::Queued;
    int triesLeft = kSendTries;
    bool firstTry = true;
    std::uint64_t connection = 0;
    // On the connection's listening clock, which stands still while the
    // library does not read: when its step ends (the connection wait, or
    // the acknowledgement wait), and when its try ends at the latest,
    // whatever resends happen within it (a connection wait and an
    // acknowledgement wait after the try began).
    TQSessionConnection::ListeningClock::time_point deadline;
    TQSessionConnection::ListeningClock::time_point tryEnd;
    // The connection's delayedConnects() when it last paid a try for a
    // failed connect or an ended connection (none yet: empty).
    std::optional<std::uint64_t> paidAtDelay;

    bool hasTryLeft() const { return triesLeft > 0; }
    // Its next try begins: one of kSendTries spent. Answers the line that
    // logs it (tries left before this one).
    std::string beginTry() {
        std::string line = "asyncSendMessage: " + id + " retry = " + std::to_string(triesLeft);
        --triesLeft;
        step = Step::TryBegun;
        return line;
    }
    // A failed connect heard when the reconnect delays had begun
    // `delayedConnects` connects: true, and recorded, when it costs the send
    // a try. Its first does; after that only one heard once a delay ran out
    // since it last paid, whoever asked for the connects in between, so its
    // tries span the delays.
    bool payForFailedConnect(std::uint64_t delayedConnects) {
        if (paidAtDelay && delayedConnects <= *paidAtDelay) return false;
        paidAtDelay = delayedConnects;
        return true;
    }
    // Its try waited for a connection in vain: the try is spent, the next
    // one asks for no reconnect. Answers the line that logs it.
    std::string connectionWaitFailed() {
        firstTry = false;
        step = Step::NextTry;
        return "asyncSendMessage wait connect timeout or disconnected, try again";
    }
    // The line that logs its end by the login's end, as it stood then.
    const char* loggedOutLine() const {
        switch (step) {
        case Step::OnWire:
        case Step::Resend:
            return "asyncSendMessage failed, user logout";
        case Step::WaitConnection:
            return "asyncSendMessage wait connect failed, user logout";
        default:
            return "asyncSendMessage failed: user not login";
        }
    }
};

}  // namespace quorlin

#endif

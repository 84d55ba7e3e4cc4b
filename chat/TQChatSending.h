#ifndef QUORLIN_CHAT_TQCHATSENDING_H
#define QUORLIN_CHAT_TQCHATSENDING_H

// One send of the chat manager's sender, shared by its sending and window parts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "chat/TQChatSender.h"

namespace quorlin {

// One call of sendMessage or resendMessage, from its queueing to its outcome.
struct TQChatSender::Sending {
    Sending(std::shared_ptr<TQMessage> message, TQLoginRef login, bool rowWritten)
        : message(std::move(message)), id(this->message->msgId()), login(std::move(login)), rowWritten(rowWritten) {}

    const std::shared_ptr<TQMessage> message;
    // The id it was queued with: the wait key, the wire id and the map key.
    const std::string id;
    const TQLoginRef login;
    // Its row was written whole when it was queued (sendMessage): the outcome
    // stores the acceptance alone; otherwise (a resend) the whole message.
    const bool rowWritten;
    // Its outcome was told (changed under mSendEndMutex).
    std::atomic<bool> ended{false};

    // ---- In the send window (under mWindowMutex)
    enum class Step {
        Queued,          // not yet in the window
        NextTry,         // a try is to begin (or none is left)
        WaitConnection,  // its try waits for a connection until deadline
        OnWire,          // sent on `connection`, its acknowledgement due by deadline
        Resend,          // its connection ended: to go again within its try
    };
    Step step = Step::Queued;
    int triesLeft = kSendTries;
    bool firstTry = true;
    std::uint64_t connection = 0;
    // When its step ends: the connection wait, or the acknowledgement wait.
    std::chrono::steady_clock::time_point deadline;
    // When its try ends at the latest, whatever resends happen within it: a
    // connection wait and an acknowledgement wait after the try began.
    std::chrono::steady_clock::time_point tryEnd;
};

}  // namespace quorlin

#endif

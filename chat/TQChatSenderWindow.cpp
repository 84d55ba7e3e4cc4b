// The send window: every message on the wire together, each with its own
// deadline and tries; their acknowledgements, stored together and told; the
// waits for a connection, and the acknowledgements overdue, which the
// connection judges.
#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "chat/TQChatSending.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQTimeScale.h"
#include "foundation/TQUtils.h"
#include "protocol/ChatClient.h"
#include "protocol/JID.h"
#include "protocol/MessageNodes.h"

namespace quorlin {

namespace {

TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

using Clock = std::chrono::steady_clock;
using ListeningClock = TQSessionConnection::ListeningClock;

}  // namespace

// What one look at the window decided, done once its lock is let go.
struct TQChatSender::WindowPass {
    // A send on the wire whose acknowledgement is overdue, as it stood.
    struct Overdue {
        std::shared_ptr<Sending> send;
        std::uint64_t connection = 0;
        ListeningClock::time_point due;
    };
    std::uint64_t generation = 0;  // mWindowGeneration at the look
    std::vector<std::shared_ptr<Sending>> toSend;  // to hand to the protocol client, in window order
    std::uint64_t sendOn = 0;      // ... on the connection of this generation alone
    std::vector<std::shared_ptr<Sending>> toEnd;   // tries used up, or their login ended
    std::vector<Overdue> overdue;                  // for the connection to judge
    std::vector<std::pair<bool, std::string>> lines;  // (an error, text) to log, in order
    bool waitConnection = false;   // sends wait for a connection
    bool reconnect = false;        // ... one of them on its first try
    bool done = false;             // nothing is left: the worker ends
    bool admit = false;            // sends wait to enter, and there is room
    // The next deadline, on the listening clock.
    ListeningClock::time_point wake = ListeningClock::time_point::max();
};

void TQChatSender::queueWindowSend(const std::shared_ptr<Sending>& send) {
    bool start = false;
    bool room = false;
    {
        std::lock_guard<std::mutex> lock(mWindowMutex);
        mWindowQueue.push_back(send);
        if (!mWindowPumping) {
            mWindowPumping = true;
            start = true;
        }
        room = mWindow.size() < kSendWindow;
        if (room) ++mWindowGeneration;
    }
    if (start)
        mFastQueue->addTask([this] { pumpWindow(); });
    else if (room)
        mWindowChanged.notify_one();
}

void TQChatSender::wakeWindow() {
    {
        std::lock_guard<std::mutex> lock(mWindowMutex);
        ++mWindowGeneration;
    }
    mWindowChanged.notify_all();
}

std::shared_ptr<TQChatSender::Sending> TQChatSender::takeWindowSend(const std::string& id) {
    std::shared_ptr<Sending> send;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mWindowMutex);
        const auto found = mWindowIndex.find(id);
        if (found == mWindowIndex.end()) return nullptr;
        send = *found->second;
        mWindow.erase(found->second);
        mWindowIndex.erase(found);
        // The worker cares when half the window opened for sends waiting
        // (it then sends them together), or when it may end.
        wake = (!mWindowQueue.empty() && mWindow.size() <= kSendWindow / 2) || mWindow.empty();
        if (wake) ++mWindowGeneration;
    }
    if (wake) mWindowChanged.notify_one();
    return send;
}

void TQChatSender::admitWindowSends() {
    std::vector<std::shared_ptr<Sending>> taken;
    {
        std::lock_guard<std::mutex> lock(mWindowMutex);
        while (mWindow.size() + taken.size() < kSendWindow && !mWindowQueue.empty()) {
            taken.push_back(std::move(mWindowQueue.front()));
            mWindowQueue.pop_front();
        }
    }
    if (taken.empty()) return;
    // Begun before they go: a resend is told DELIVERING ahead of its outcome.
    std::vector<std::shared_ptr<Sending>> begun;
    for (std::shared_ptr<Sending>& send : taken)
        if (beginSend(*send)) begun.push_back(std::move(send));
    std::lock_guard<std::mutex> lock(mWindowMutex);
    for (std::shared_ptr<Sending>& send : begun) {
        // One whose upload step began its try goes on in that try.
        if (send->step == Sending::Step::Queued) send->step = Sending::Step::NextTry;
        const std::string& id = send->id;
        mWindow.push_back(std::move(send));
        mWindowIndex[id] = std::prev(mWindow.end());
    }
}

void TQChatSender::planWindowPass(WindowPass& pass) {
    using Step = Sending::Step;
    std::lock_guard<std::mutex> lock(mWindowMutex);
    pass.generation = mWindowGeneration;
    if (mClosing) {
        mWindowPumping = false;
        pass.done = true;
        return;
    }
    // The deadlines run on the connection's listening clock: time in which
    // the library read nothing is not time the service left unanswered.
    const ListeningClock::time_point now = mConnection->listeningNow();
    const TQSessionConnection::Link link = mConnection->link();
    const bool connected = link.connection != 0;
    const auto drop = [&](std::list<std::shared_ptr<Sending>>::iterator& it) {
        mWindowIndex.erase((*it)->id);
        it = mWindow.erase(it);
    };
    const auto error = [&](std::string text) { pass.lines.emplace_back(true, std::move(text)); };

    // The sends on the wire first.
    for (auto it = mWindow.begin(); it != mWindow.end();) {
        Sending& send = **it;
        if (!send.login->isCurrent()) {
            // The logout ends it (USER_NOT_LOGIN); the text says where it stood.
            error(send.loggedOutLine());
            pass.toEnd.push_back(*it);
            drop(it);
            continue;
        }
        if (send.ended) {
            drop(it);
            continue;
        }
        if (send.step == Step::OnWire) {
            if (send.connection != link.connection) {
                // The oldest send on the ended connection is the one whose
                // answer a sender taking a message at a time would have
                // waited for: its try ends with the connection. Those behind
                // it go again within their try.
                if (mConnection->chargeEnd(send.connection)) {
                    error("asyncSendMessage connect or disconnect, try again: " + std::to_string(send.triesLeft));
                    send.step = Step::NextTry;
                    send.paidAtDelay = mConnection->delayedConnects();
                } else {
                    send.step = Step::Resend;
                }
            } else if (send.deadline <= now) {
                // The connection judges it, outside this lock; while it
                // checks, the deadline waits for the check's end.
                if (!link.checking) pass.overdue.push_back({*it, send.connection, send.deadline});
            } else {
                pass.wake = std::min(pass.wake, send.deadline);
            }
        }
        ++it;
    }

    // Then the tries, in window order: what goes out goes in that order.
    // Each send keeps its own deadlines: without a usable connection every
    // one waits for one at the same time, and a try whose wait passed ends
    // without waiting for those ahead of it. A try ends at its tryEnd at the
    // latest, resends within it included, so a connection that comes and
    // goes cannot keep a send alive: each outcome comes within kSendTries
    // tries of a connection wait and an acknowledgement wait each (3 x 60 s)
    // from the send's admission, every look at most one check late.
    const std::chrono::milliseconds ackWait(scaledMs(kAckWaitMs));
    const ListeningClock::time_point connectionWaitEnd = now + connectionWait();
    const ListeningClock::time_point ackWaitEnd = now + ackWait;
    // Nothing goes out on a suspect connection before its check ends.
    const bool usable = connected && !link.checking && pass.overdue.empty();
    pass.sendOn = link.generation;
    const auto notConnected = [&](Sending& send) { error(send.connectionWaitFailed()); };
    for (auto it = mWindow.begin(); it != mWindow.end();) {
        Sending& send = **it;
        bool ended = false;
        for (;;) {
            if (send.step == Step::Resend) {
                // Within its try: at once on a usable connection, otherwise
                // once one comes, until the try's end.
                if (send.tryEnd <= now) {
                    notConnected(send);
                } else {
                    send.step = Step::WaitConnection;
                    send.deadline = std::min(connectionWaitEnd, send.tryEnd);
                }
            }
            if (send.step == Step::NextTry) {
                if (!send.hasTryLeft()) {
                    ended = true;
                    break;
                }
                pass.lines.emplace_back(false, send.beginTry());
            }
            if (send.step == Step::TryBegun) {
                send.step = Step::WaitConnection;
                send.deadline = connectionWaitEnd;
                send.tryEnd = connectionWaitEnd + ackWait;
            }
            if (send.step != Step::WaitConnection) break;
            if (usable) {
                send.step = Step::OnWire;
                send.connection = link.connection;
                send.firstTry = false;
                send.deadline = std::min(ackWaitEnd, send.tryEnd);
                pass.toSend.push_back(*it);
                pass.wake = std::min(pass.wake, send.deadline);
                break;
            }
            if (send.deadline <= now) {
                notConnected(send);
                continue;
            }
            pass.wake = std::min(pass.wake, send.deadline);
            // Connected: held until the suspect connection was checked.
            if (!connected) {
                pass.waitConnection = true;
                pass.reconnect = pass.reconnect || send.firstTry;
            }
            break;
        }
        if (ended) {
            pass.toEnd.push_back(*it);
            drop(it);
        } else {
            ++it;
        }
    }
    if (mWindow.empty() && mWindowQueue.empty()) {
        mWindowPumping = false;
        pass.done = true;
    }
    pass.admit = !mWindowQueue.empty() && mWindow.size() < kSendWindow;
}

void TQChatSender::judgeOverdue(const WindowPass& pass) {
    using Verdict = TQSessionConnection::Overdue;
    std::vector<Verdict> verdicts;
    verdicts.reserve(pass.overdue.size());
    for (const WindowPass::Overdue& overdue : pass.overdue)
        verdicts.push_back(mConnection->overdue(overdue.connection, overdue.due));
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mWindowMutex);
        for (std::size_t i = 0; i < verdicts.size(); ++i) {
            // The deadline that made the connection suspect, or one passed
            // before a check it answered began, ends its try; one a check
            // under way settles waits for it.
            if (verdicts[i] != Verdict::ANSWERED && verdicts[i] != Verdict::SUSPECT) continue;
            const WindowPass::Overdue& overdue = pass.overdue[i];
            Sending& send = *overdue.send;
            if (send.ended || send.step != Sending::Step::OnWire || send.connection != overdue.connection ||
                send.deadline != overdue.due)
                continue;
            lines.push_back("asyncSendMessage wait server ack timeout, reconnect and then try again: " +
                            std::to_string(send.triesLeft));
            send.step = Sending::Step::NextTry;
        }
    }
    for (const std::string& line : lines) logger().error() << line;
}

void TQChatSender::endWindowItems(WindowPass& pass) {
    for (const auto& [isError, text] : pass.lines) {
        if (isError)
            logger().error() << text;
        else
            logger().warn() << text;
    }
    // Tries used up: FAIL with 300; a login that ended: 201 (the logout
    // stores it).
    for (const std::shared_ptr<Sending>& send : pass.toEnd) failSend(*send, nullptr);
}

void TQChatSender::sendWindowItems(WindowPass& pass) {
    for (std::size_t i = 0; i < pass.toSend.size(); ++i) {
        if (mClosing) return;
        const std::shared_ptr<Sending>& send = pass.toSend[i];
        const std::shared_ptr<TQMessage>& message = send->message;
        // Only while its login is current, so never on the next login's
        // connection; otherwise the next look ends it.
        const TQLogin::Scope scope(send->login);
        if (!scope || send->ended) continue;
        try {
            protocol::JID to(message->to());
            if (message->chatType() != TQMessage::SINGLE) to.setDomain(mGroupDomain);
            protocol::Message wire(to, nullptr, static_cast<std::uint64_t>(stringToInt64(send->id)));
            toProtocolMessage(message, wire, send->login->user());
            // On the connection planned for alone: one made meanwhile (an
            // ask, a reconnect) would carry these ahead of the resends of
            // what went out before.
            if (mChatClient->sendMeta(wire, this, -1, true, pass.sendOn)) continue;
            // Nothing of this one or those after it went out: they go again,
            // in order, within their try, once the window looks at the new
            // connection.
            std::lock_guard<std::mutex> lock(mWindowMutex);
            for (std::size_t j = i; j < pass.toSend.size(); ++j)
                if (pass.toSend[j]->step == Sending::Step::OnWire) pass.toSend[j]->step = Sending::Step::Resend;
            return;
        } catch (const std::exception& e) {
            logger().error() << "asyncSendMessage: " << send->id << " could not be sent: " << e.what();
            std::lock_guard<std::mutex> lock(mWindowMutex);
            if (send->step == Sending::Step::OnWire) send->step = Sending::Step::NextTry;
        }
    }
}

bool TQChatSender::waitWindowConnection(const WindowPass& pass, Clock::time_point until) {
    // With the login, so that a wait armed after a logout woke the waits
    // ends at once: the window then looks at its sends again.
    const TQLoginRef login = mContext->login();
    if (!login) return false;
    if (mConnection->awaitConnection(pass.reconnect, until, login) !=
        TQSessionConnection::ConnectionWaitResult::CONNECT_FAILED)
        return true;
    // The connect failed: every send waiting for it tries again, but one
    // that paid for a failure or an end since the last reconnect delay ran
    // out, which waits on.
    const std::uint64_t delayed = mConnection->delayedConnects();
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mWindowMutex);
        for (const std::shared_ptr<Sending>& send : mWindow) {
            if (send->step != Sending::Step::WaitConnection || !send->login->isCurrent() ||
                !send->payForFailedConnect(delayed))
                continue;
            lines.push_back(send->connectionWaitFailed());
        }
    }
    for (const std::string& line : lines) logger().error() << line;
    return true;
}

std::chrono::milliseconds TQChatSender::connectionWait() {
    return std::chrono::milliseconds(scaledMs(static_cast<std::int64_t>(kConnectionWaitSeconds) * 1000));
}

void TQChatSender::pumpWindow() {
    for (;;) {
        admitWindowSends();
        WindowPass pass;
        planWindowPass(pass);
        endWindowItems(pass);
        if (pass.done) return;
        if (!pass.overdue.empty()) {
            judgeOverdue(pass);
            continue;
        }
        if (!pass.toSend.empty()) {
            sendWindowItems(pass);
            continue;
        }
        if (!pass.toEnd.empty() || pass.admit) continue;
        // The next deadline, at the earliest: the listening clock may stand
        // still meanwhile, and the next look then finds it still ahead.
        const Clock::time_point wake = mConnection->steadyWhen(pass.wake);
        if (pass.waitConnection && waitWindowConnection(pass, wake)) continue;
        std::unique_lock<std::mutex> lock(mWindowMutex);
        mWindowChanged.wait_until(lock, wake, [&] { return mClosing || mWindowGeneration != pass.generation; });
    }
}

// ---- Acknowledgements of window sends (connection worker)

void TQChatSender::acknowledgeWindowSend(const std::shared_ptr<Sending>& send, const protocol::SyncDL& response) {
    const int code = resultCodeOf(response, *send->message);
    bool first = false;
    {
        const std::lock_guard<std::mutex> ending(mSendEndMutex);
        if (send->ended) return;
        const TQLogin::Scope scope(send->login);
        if (!scope) {
            // A late answer of an ended login completes nothing: the logout
            // ends the send with its own error.
            logger().warn() << "message: " << send->id << " acknowledged after its login ended";
            return;
        }
        if (code != TQError::NO_ERROR) logger().error() << "asyncSendMessage failed, error: " << code;
        Acknowledged acknowledged;
        acknowledged.send = send;
        acknowledged.code = code;
        if (code == TQError::NO_ERROR) {
            if (response.serverId() != 0) acknowledged.serverId = std::to_string(response.serverId());
            acknowledged.serverTime = static_cast<std::int64_t>(response.timestamp());
        }
        mAcknowledged.push_back(std::move(acknowledged));
        first = mAcknowledged.size() == 1;
    }
    // Stored once the frames read with this one were handled, with those
    // among them that acknowledge other sends.
    if (first && !mNotifier.postToConnectionWorker([this] { flushAcknowledged(); })) flushAcknowledged();
}

void TQChatSender::flushAcknowledged(bool atEndOfLogin) {
    const std::lock_guard<std::mutex> ending(mSendEndMutex);
    if (mAcknowledged.empty()) return;
    std::vector<Acknowledged> batch;
    batch.swap(mAcknowledged);
    std::vector<Acknowledged> kept;
    for (std::size_t first = 0; first < batch.size();) {
        const TQLoginRef login = batch[first].send->login;
        std::size_t end = first;
        while (end < batch.size() && batch[end].send->login == login) ++end;
        // Written in the login's store while it is current; once it ended,
        // by its logout alone.
        const TQLogin::Scope scope(login);
        if (scope || atEndOfLogin)
            completeAcknowledged(batch, first, end);
        else
            kept.insert(kept.end(), batch.begin() + static_cast<std::ptrdiff_t>(first),
                        batch.begin() + static_cast<std::ptrdiff_t>(end));
        first = end;
    }
    mAcknowledged.insert(mAcknowledged.begin(), kept.begin(), kept.end());
}

void TQChatSender::completeAcknowledged(std::vector<Acknowledged>& batch, std::size_t first, std::size_t end) {
    // The re-key and the SUCCESS of each accepted message are one statement,
    // and those read together one transaction.
    std::vector<TQDatabase::Acceptance> acceptances;
    for (std::size_t i = first; i < end; ++i) {
        const Acknowledged& acknowledged = batch[i];
        const TQMessage& message = *acknowledged.send->message;
        if (acknowledged.code == TQError::NO_ERROR && !acknowledged.send->ended && !isCmdMessage(message))
            acceptances.push_back({message.msgId(), acknowledged.serverId, acknowledged.serverTime});
    }
    if (!acceptances.empty()) {
        const std::vector<bool> stored = mConversationManager->acceptMessages(acceptances);
        for (std::size_t i = 0; i < stored.size(); ++i)
            if (!stored[i]) logger().error() << "message: " << acceptances[i].msgId << " accepted but not stored";
    }
    std::vector<TQChatNotifier::Outcome> outcomes;
    for (std::size_t i = first; i < end; ++i) {
        Sending& send = *batch[i].send;
        if (send.ended) continue;
        send.ended = true;
        const std::shared_ptr<TQMessage>& message = send.message;
        const bool stored = !isCmdMessage(*message);
        std::shared_ptr<TQError> failure;
        if (batch[i].code == TQError::NO_ERROR) {
            if (!batch[i].serverId.empty()) message->setMsgId(batch[i].serverId);
            if (batch[i].serverTime != 0) message->setTimestamp(batch[i].serverTime);
            message->setStatus(TQMessage::SUCCESS);
            // A resent message's row is written whole: it was not by the call.
            if (stored && !send.rowWritten) mConversationManager->updateMessage(message);
        } else {
            failure = std::make_shared<TQError>(batch[i].code);
            message->setStatus(TQMessage::FAIL);
            if (stored) mConversationManager->updateMessage(message);
        }
        removeSendingMessage(send.id);
        outcomes.push_back({message->callback(), message, failure, false});
    }
    // Stored before the reports go out, so a listener reads what it hears.
    mNotifier.postOutcomes(outcomes);
}

}  // namespace quorlin

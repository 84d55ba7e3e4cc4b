// Whether the service answers on the session's connection: checks of a
// suspect connection, timed on the listening clock, and what they found.

#include "client/TQSessionConnection.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQTimeScale.h"
#include "protocol/ConnectionError.h"

namespace quorlin {

namespace {

TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

std::chrono::milliseconds checkAnswerTime() {
    return std::chrono::milliseconds(scaledMs(TQSessionConnection::kCheckAnswerMs));
}

}  // namespace

TQSessionConnection::Link TQSessionConnection::link() const {
    Link link;
    // The state before the count: a connection counts up before it shows
    // as up, so what goes out now goes on this one (or, when it was just
    // replaced, is sent again).
    const bool up = isConnected();
    std::lock_guard<std::mutex> lock(mHealthMutex);
    const std::uint64_t count = connectionCount();
    if (!up || count == mDroppingConnection) return link;
    link.connection = count;
    link.generation = mConnectionGeneration;
    link.checking = mCheckedConnection == count;
    return link;
}

TQSessionConnection::Overdue TQSessionConnection::overdue(std::uint64_t connection, ListeningClock::time_point due) {
    reviewCheck();
    {
        std::lock_guard<std::mutex> lock(mHealthMutex);
        if (!isConnected() || connectionCount() != connection || connection == mDroppingConnection)
            return Overdue::ENDED;
        if (connection == mAnsweredConnection && due <= mAnsweredCheckBegan) return Overdue::ANSWERED;
        if (mCheckedConnection == connection) return Overdue::CHECKING;
        // Begun before the ping leaves: its pong may beat this thread.
        mCheckedConnection = connection;
        mCheckBegan = listeningNow();
    }
    sendPing();
    return Overdue::SUSPECT;
}

bool TQSessionConnection::chargeEnd(std::uint64_t connection) {
    std::lock_guard<std::mutex> lock(mHealthMutex);
    if (connection == mChargedConnection) return false;
    mChargedConnection = connection;
    return true;
}

void TQSessionConnection::checkAnswered() {
    {
        std::lock_guard<std::mutex> lock(mHealthMutex);
        if (mCheckedConnection == 0 || mCheckedConnection != connectionCount()) return;
        // It answered for every answer overdue on it when the check began.
        mAnsweredConnection = mCheckedConnection;
        mAnsweredCheckBegan = mCheckBegan;
        mCheckedConnection = 0;
    }
    tellHealthWatcher();
}

void TQSessionConnection::reviewCheck() {
    std::uint64_t unanswered = 0;
    {
        std::lock_guard<std::mutex> lock(mHealthMutex);
        if (mCheckedConnection == 0) return;
        if (!isConnected() || connectionCount() != mCheckedConnection) {
            // Its connection ended: the end is told as it is.
            mCheckedConnection = 0;
            return;
        }
        // The time the library spent not reading is not the service's: the
        // pong may wait unread behind what came before it.
        if (listeningNow() - mCheckBegan < checkAnswerTime()) return;
        unanswered = mCheckedConnection;
        mCheckedConnection = 0;
    }
    logger().error() << "pong is not received after timeout : " << kCheckAnswerMs;
    logger().error() << "the connection left an acknowledgement unanswered and does not answer a ping: dropped";
    dropConnection(unanswered);
}

void TQSessionConnection::dropConnection(std::uint64_t connection) {
    {
        std::lock_guard<std::mutex> lock(mHealthMutex);
        // Nothing more goes out on it, and the answer that made it suspect
        // paid for its end.
        mDroppingConnection = connection;
        mChargedConnection = connection;
    }
    tellHealthWatcher();
    // Its close, the notice and the connect made again are one decision on
    // the worker: nothing when another connection replaced it meanwhile.
    logger().warn() << "TQSessionManager::dropConnection(): the connection does not answer";
    postEvent(Event::checkUnanswered(connection));
}

void TQSessionConnection::addHealthWatcher(HealthWatcher* watcher) { mHealthWatchers.add(watcher); }

void TQSessionConnection::removeHealthWatcher(HealthWatcher* watcher) { mHealthWatchers.remove(watcher); }

void TQSessionConnection::tellHealthWatcher() {
    mHealthWatchers.forEach([](HealthWatcher& watcher) { watcher.healthChanged(); });
}

}  // namespace quorlin

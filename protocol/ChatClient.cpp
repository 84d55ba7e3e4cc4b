#include "protocol/ChatClient.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <utility>

#include "foundation/TQConstants.h"
#include "platform/Random.h"
#include "protocol/MUC.h"
#include "protocol/MessageNodes.h"
#include "protocol/MucNodes.h"
#include "protocol/RosterNodes.h"
#include "protocol/StatisticsNodes.h"

namespace quorlin::protocol {

namespace {

// The connection kind createConnection makes for the client.
constexpr int kTcpConnection = 0;
// A blocking connect's receive turn: how soon it sees a cancelled connection.
constexpr int kBlockingTurnMicros = 1000000;

// Status codes of login and unread replies.
constexpr int kStatusOk = 0;
constexpr int kStatusUnauthorized = 2;
constexpr int kStatusRedirect = 5;

} // namespace

ChatClient::ChatClient()
    : mConnection(createConnection(kTcpConnection)),
      mCompressor(createCompressor()),
      mParser(this, &mLogSink),
      mClock(&ChatClient::steadySeconds) {
    mConnection->setDataHandler(this);
    mConnection->setLogSink(&mLogSink);
}

ChatClient::~ChatClient() {
    mLogSink.dbg(LOG_AREA_CLIENT, "ChatClient::~ChatClient()");
    // MUCs may outlive the client: detach each, waiting for the requests under
    // way through it and for a MUC being destroyed on another thread.
    std::vector<std::shared_ptr<MucLink>> links;
    {
        std::lock_guard<std::mutex> lock(mMucMutex);
        for (const auto& [muc, link] : mAttachedMucs) links.push_back(link);
        mAttachedMucs.clear();
        mMucRegistry.clear();
    }
    for (const auto& link : links) link->detach();
    // Closes the socket while the log sink still takes its traces.
    mConnection.reset();
    mCompressor.reset();
}

std::int64_t ChatClient::steadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ChatClient::setClock(Clock nowSeconds) {
    MutexGuard lock(&mActivityMutex);
    mClock = nowSeconds ? std::move(nowSeconds) : Clock(&ChatClient::steadySeconds);
}

std::int64_t ChatClient::nowSeconds() {
    MutexGuard lock(&mActivityMutex);
    return mClock();
}

std::string ChatClient::ownName() {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    return mOwnJid.name();
}

void ChatClient::addConnectionListener(ConnectionListener* listener) { mListeners.add(listener); }
void ChatClient::removeConnectionListener(ConnectionListener* listener) { mListeners.remove(listener); }
void ChatClient::addChatHandler(ChatHandler* handler) { mChatHandlers.add(handler); }
void ChatClient::removeChatHandler(ChatHandler* handler) { mChatHandlers.remove(handler); }
void ChatClient::addRosterEventHandler(RosterEventHandler* handler) { mRosterHandlers.add(handler); }
void ChatClient::removeRosterEventHandler(RosterEventHandler* handler) { mRosterHandlers.remove(handler); }
void ChatClient::addMucEventHandler(MucEventHandler* handler) { mMucHandlers.add(handler); }
void ChatClient::removeMucEventHandler(MucEventHandler* handler) { mMucHandlers.remove(handler); }

void ChatClient::registerMUC(MUC* muc) {
    if (!muc) return;
    std::lock_guard<std::mutex> lock(mMucMutex);
    mMucRegistry[{muc->mucJid().name(), muc->isChatroom()}] = muc;
    mAttachedMucs[muc] = muc->mLink;
}

void ChatClient::unregisterMUC(MUC* muc) {
    if (!muc) return;
    std::unique_lock<std::mutex> lock(mMucMutex);
    mAttachedMucs.erase(muc);
    const auto it = mMucRegistry.find({muc->mucJid().name(), muc->isChatroom()});
    if (it != mMucRegistry.end() && it->second == muc) mMucRegistry.erase(it);
    mMucCalls.waitForOthers(lock, muc);
}

void ChatClient::setLoginInfo(const JID& me, const std::string& password) {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    mOwnJid = me;
    mPassword = password;
}

void ChatClient::setServer(const std::string& host, int port) {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    mServerHost = host;
    mServerPort = port;
}

bool ChatClient::connect(bool blocking, int timeout) {
    mLogSink.dbg(LOG_AREA_CLIENT, "ChatClient::connect() ");
    std::string host;
    int port = -1;
    {
        std::lock_guard<std::mutex> lock(mConfigMutex);
        host = mServerHost;
        port = mServerPort;
    }
    if (host.empty()) return false;
    const ConnectionState state = mConnection->state();
    if (state == CONNECTING || state == CONNECTED) return true;
    mBlocking = blocking;
    mConnection->setServer(host, port);
    // The login frame goes out inside the connect (handleConnect), on this thread.
    if (mConnection->connect(timeout) != ConnNoError) return false;
    // Through recv: the paging gate holds a blocking receive back too.
    if (blocking)
        while (recv(kBlockingTurnMicros) == ConnNoError) {
        }
    return true;
}

int ChatClient::recv(int timeoutMicros) {
    const std::uint64_t drops = mDrops;
    mListening.betweenReads(false);
    if (!mConnection || mConnection->state() == DISCONNECTED) return ConnNotConnected;
    int result = ConnNoError;
    if (!awaitReading(timeoutMicros))
        result = mConnection->state() == DISCONNECTED ? ConnNotConnected : ConnNoError;
    else
        result = mConnection->recv(timeoutMicros);
    // Until the next recv nothing is read: what the owner does meanwhile (a
    // task of its own, a turn's end) is no silence of the service. Only for
    // a logged-in connection: while there is none the clock runs, as it
    // does for those waiting for one. A drop counted since this recv began
    // lets nothing stop; one counted after the stop lets go of it itself.
    if (result == ConnNoError && provisioned() && mDrops == drops) {
        mListening.betweenReads(true);
        if (mDrops != drops) mListening.betweenReads(false);
    }
    return result;
}

bool ChatClient::isIdle(int seconds) {
    MutexGuard lock(&mActivityMutex);
    if (mLastActive == kNeverActive) return true;
    return mClock() - mLastActive > seconds;
}

void ChatClient::updateActiveTime() {
    MutexGuard lock(&mActivityMutex);
    mLastActive = mClock();
}

void ChatClient::sendPing() {
    mLogSink.dbg(LOG_AREA_CLIENT, "sendPing");
    UnreadUL body;
    MSync envelope(body, compression());
    sendFrame(envelope, body);
}

void ChatClient::disconnect(int reason) {
    mLogSink.dbg(LOG_AREA_CLIENT, "ChatClient::disconnect()");
    if (mConnection) drop(reason, nullptr);
}

int ChatClient::compression() {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    return mProvision.compressType();
}

void ChatClient::sendProvision(Provision& body, bool withCredentials) {
    std::unique_ptr<MSync> envelope;
    std::string bodyText;
    const bool traced = tracing();
    {
        // The body may be the client's own, whose compression a login reply changes.
        std::lock_guard<std::mutex> lock(mConfigMutex);
        envelope = withCredentials ? std::make_unique<MSync>(body, mOwnJid, mPassword, 0)
                                   : std::make_unique<MSync>(body, mProvision.compressType());
        if (traced) bodyText = body.toString();
    }
    if (traced) traceSend(*envelope, [&bodyText] { return bodyText; });
    mConnection->send(envelope->serialize(mCompressor.get()));
}

bool ChatClient::tracing() { return mLogSink.wants(LOG_WARNING, LOG_AREA_CLIENT); }

void ChatClient::traceSend(MSync& envelope, const std::function<std::string()>& bodyText) {
    // The envelope's dump masks the credential.
    mLogSink.warn(LOG_AREA_CLIENT,
                  "SEND:\n" + BaseNode::traceText([&] { return envelope.toString(bodyText()); }) + "\n");
}

bool ChatClient::sendFrame(MSync& envelope, BaseNode& body, const std::uint64_t* generation) {
    // A dump decodes the body again: only built when someone takes it.
    if (tracing()) traceSend(envelope, [&body] { return body.toString(); });
    if (generation) return mConnection->sendOn(*generation, envelope.serialize(mCompressor.get()));
    mConnection->send(envelope.serialize(mCompressor.get()));
    return true;
}

template <class Call>
bool ChatClient::guarded(const char* where, Call call) noexcept {
    try {
        call();
        return true;
    } catch (const std::exception& e) {
        mLogSink.err(LOG_AREA_CLIENT, std::string(where) + ": a handler threw: " + BaseNode::escapedText(e.what()));
    } catch (...) {
        mLogSink.err(LOG_AREA_CLIENT, std::string(where) + ": a handler threw");
    }
    return false;
}

template <class Handler, class Call>
void ChatClient::forEachHandler(HandlerList<Handler>& list, const char* where, Call call) {
    list.forEach([&](Handler& handler) { guarded(where, [&] { call(handler); }); });
}

template <class Call>
void ChatClient::notifyListeners(Call call) {
    forEachHandler(mListeners, "ChatClient::notifyListeners", call);
}

void ChatClient::notifyConnect() {
    notifyListeners([](ConnectionListener& l) { l.onConnect(); });
}

void ChatClient::notifyDisconnect(int reason) {
    notifyListeners([reason](ConnectionListener& l) { l.onDisConnect(reason); });
}

void ChatClient::notifyPong() {
    notifyListeners([](ConnectionListener& l) { l.onPong(); });
}

// ---- Transport events

void ChatClient::handleReceivedData(ConnectionBase* /*connection*/, const std::string& data) {
    // Nothing more is read while what came is handled: a slow handler is
    // not the service's silence.
    const ListeningClock::NotReading handling(mListening);
    mParser.feed(data, mCompressor.get());
}

void ChatClient::handleConnect(ConnectionBase* /*connection*/) {
    // A new connection is not logged in, whatever a drop racing the previous
    // login left behind.
    mLoggedIn = 0;
    mParser.reset();
    sendProvision(mProvision, true);
}

void ChatClient::handleDisconnect(ConnectionBase* /*connection*/, int reason) { drop(reason, nullptr); }

void ChatClient::handleDrop(ConnectionBase* /*connection*/, int reason, std::uint64_t generation) {
    drop(reason, &generation);
}

void ChatClient::drop(int reason, const std::uint64_t* generation) {
    if (generation) {
        // The transport's report: only for the connection it names, and
        // unless a newer one was started meanwhile.
        if (mConnection && !mConnection->dropGeneration(*generation)) {
            mLogSink.warn(LOG_AREA_CLIENT, "handleDisconnect:" + std::to_string(reason) +
                                               " ignored: its connection was replaced");
            return;
        }
        std::uint64_t loggedIn = *generation + 1;
        mLoggedIn.compare_exchange_strong(loggedIn, 0);
    } else {
        mLoggedIn = 0;
        if (mConnection) {
            mConnection->disconnect();
            mConnection->cleanup();
        }
    }
    ++mDrops;
    // Nothing is held back of a connection that is gone, nor read between
    // turns: its owner's clock runs while it waits for the next one.
    mListening.hold(false);
    mListening.betweenReads(false);
    // A recv held back by the gate ends now, not at the end of its turn.
    wakeReading();
    if (mCompressor) mCompressor->reset();
    mLogSink.err(LOG_AREA_CLIENT, "handleDisconnect:" + std::to_string(reason));
    if (reason != ConnUserDisconnected) notifyDisconnect(reason);
    {
        std::lock_guard<std::mutex> paging(mPagingMutex);
        mHeldPages.clear();
        mHeldNameBytes = 0;
    }
    MutexGuard lock(&mThrottleMutex);
    mSyncThrottle.clear();
}

// ---- Received frames

void ChatClient::handleDebugText(const std::string& text) {
    mLogSink.warn(LOG_AREA_CLIENT, "RECV:\n" + text + "\n");
}

void ChatClient::handleFrameTrace(const LogText& dump) {
    mLogSink.warn(LOG_AREA_CLIENT, dump.framed("RECV:\n", "\n"));
}

void ChatClient::handleParseError() {
    // The connection is dropped: frames that came behind the unusable one
    // belong to it and must not be acted on (a login or items reported on a
    // link already judged broken).
    mParser.reset();
    drop(ConnNetworkError, nullptr);
}

void ChatClient::handleProvision(Provision& reply) {
    Status* status = reply.status();
    if (status && status->errorCode() != kStatusOk) {
        if (status->errorCode() == kStatusUnauthorized)
            disconnect(ConnAuthenticationFailed);
        else if (status->errorCode() == kStatusRedirect)
            handleRedirect(*status);
        return;
    }
    if (!provisioned()) {
        const std::uint64_t generation = mConnection->generation();
        const std::uint64_t drops = mDrops;
        notifyConnect();
        // A listener may have dropped the connection from inside onConnect:
        // then nothing is logged in, and the next connection must report its
        // own login.
        if (mDrops != drops) return;
        mLoggedIn = generation + 1;
        {
            std::lock_guard<std::mutex> lock(mConfigMutex);
            mProvision.setCompressType(reply.compressType());
        }
        UnreadUL body;
        MSync envelope(body, compression());
        sendFrame(envelope, body);
    }
    updateActiveTime();
}

void ChatClient::handleUnread(UnreadDL& unread) {
    Status* status = unread.status();
    if (status && status->errorCode() != kStatusOk) {
        if (status->errorCode() == kStatusRedirect) {
            if (provisioned()) notifyPong();
            handleRedirect(*status);
        }
        return;
    }
    for (int i = 0; i < unread.unreadSize(); ++i) {
        // A reply that outlives its connection syncs nothing and is no pong.
        if (mConnection->state() != CONNECTED) return;
        sendSyncRequest(JID(unread.unread(i).queue()), 0);
    }
    if (unread.unreadSize() == 0) mLogSink.dbg(LOG_AREA_CLIENT, "NO unread queue, an response for ping?");
    if (provisioned()) notifyPong();
}

void ChatClient::handleNotice(Notice& notice) { sendSyncRequest(notice.queue(), 0); }

void ChatClient::sendSyncRequest(const JID& queue, std::uint64_t key) {
    if (key == 0) {
        // A queue whose next page is held: asking from its start would have
        // the server send again what waits here already.
        const std::string name = queue.toBareString();
        std::lock_guard<std::mutex> lock(mPagingMutex);
        for (const HeldPage& held : mHeldPages)
            if (held.name == name) return;
    }
    const std::int64_t now = nowSeconds();
    std::size_t forgotten = 0;
    std::uint64_t forgottenInAll = 0;
    {
        MutexGuard lock(&mThrottleMutex);
        if (!mSyncThrottle.admit(queue.toBareString(), key, now, &forgotten)) return;
        forgottenInAll = mSyncThrottle.forgottenInAll();
    }
    if (forgotten > 0)
        mLogSink.warn(LOG_AREA_CLIENT, "ChatClient::sendSyncRequest: throttle table full: forgot " +
                                           std::to_string(forgotten) + " least recent queue(s), " +
                                           std::to_string(forgottenInAll) + " so far");
    SyncUL body(queue, key);
    MSync envelope(body, compression());
    sendFrame(envelope, body);
}

// ---- Items and acknowledgements

bool ChatClient::sendMeta(Meta& meta, SyncTrackHandler* handler, int context, bool oneShot, std::uint64_t generation) {
    if (handler) {
        // Before the frame leaves, so the acknowledgement cannot overtake it.
        std::lock_guard<std::mutex> lock(mPendingMutex);
        mPending[meta.id()] = TrackStruct{handler, context, oneShot};
    }
    SyncUL body(meta);
    MSync envelope(body, compression());
    if (!sendFrame(envelope, body, generation != 0 ? &generation : nullptr)) {
        // Nothing left: nothing is waited for either.
        if (handler) {
            std::lock_guard<std::mutex> lock(mPendingMutex);
            const auto it = mPending.find(meta.id());
            if (it != mPending.end() && it->second.handler == handler) mPending.erase(it);
        }
        return false;
    }
    updateActiveTime();
    return true;
}

void ChatClient::sendRoster(const std::vector<JID>& tos, int operation, std::string reason,
                            SyncTrackHandler* handler, int context, bool biDirection, bool oneShot) {
    auto body = std::make_unique<RosterBody>();
    body->setOperation(operation);
    body->setReason(reason);
    body->setBiDirection(biDirection);
    RosterMeta meta(tos, body.release());
    sendMeta(meta, handler, context, oneShot);
}

void ChatClient::removeSyncTrackHandler(SyncTrackHandler* handler) {
    std::unique_lock<std::mutex> lock(mPendingMutex);
    for (auto it = mPending.begin(); it != mPending.end();)
        it = it->second.handler == handler ? mPending.erase(it) : std::next(it);
    mTrackCalls.waitForOthers(lock, handler);
}

// The entry is copied (a one-shot one erased) and its call marked under way
// in one step under the pending lock: a removeSyncTrackHandler on another
// thread either comes first (and there is no call) or waits for the call. The
// handler may destroy itself or change the map.
void ChatClient::handleSyncResponse(SyncDL& response) {
    TrackStruct track{};
    {
        std::lock_guard<std::mutex> lock(mPendingMutex);
        const auto it = mPending.find(response.metaId());
        if (it == mPending.end()) return;
        track = it->second;
        if (track.oneShot) mPending.erase(it);
        if (!track.handler) return;
        mTrackCalls.begin(track.handler);
    }
    const CallScope scope(mPendingMutex, mTrackCalls, track.handler);
    guarded("ChatClient::handleSyncResponse", [&] {
        if (track.context >= 0)
            track.handler->handleTrack(response, track.context);
        else
            track.handler->handleTrack(response);
    });
}

// ---- Pages of a queue

void ChatClient::handleSync(SyncDL& sync) {
    mLogSink.warn(LOG_AREA_CLIENT, "ChatClient::handleSync begin");
    if (sync.metaId() != 0) {
        handleSyncResponse(sync);
        mLogSink.warn(LOG_AREA_CLIENT, "ChatClient::handleSync complete: response");
        return;
    }
    const JID queue(sync.queue());
    // A drop while the page is handed on ends the connection it came on.
    const std::uint64_t drops = mDrops;

    // The client owns the batch; a handler takes a message over by setting
    // its entry to null.
    std::vector<std::unique_ptr<Message>> owned;
    std::vector<Message*> batch;
    for (int i = 0; i < sync.metasSize(); ++i) {
        const pb::Meta& meta = sync.metas(i);
        if (!meta.has_ns()) continue;
        switch (meta.ns()) {
        case pb::Meta::STATISTIC: {
            Statistics statistics(meta);
            handleStatistic(statistics.operation(), statistics.from());
            break;
        }
        case pb::Meta::CHAT:
            // Taken over: the item is not copied a second time.
            owned.push_back(std::make_unique<Message>(std::move(*sync.mutableMetas(i))));
            batch.push_back(owned.back().get());
            break;
        case pb::Meta::MUC: {
            MUCMeta item(meta);
            notifyMucEvent(&item);
            updateActiveTime();
            break;
        }
        case pb::Meta::ROSTER: {
            RosterMeta item(meta);
            notifyRosterEvent(&item);
            updateActiveTime();
            break;
        }
        default:  // conference items are not handled here
            break;
        }
    }
    bool kept = true;
    if (!batch.empty()) {
        kept = notifyChatEvent(batch);
        // What is no longer in the batch was taken over; the rest is deleted
        // with owned.
        const std::set<Message*> left(batch.begin(), batch.end());
        for (auto& message : owned)
            if (!left.count(message.get())) (void)message.release();
    }
    // Only now, with the page handed on and stored by the handlers: the
    // server may take the request for the next page as confirming this one
    // and drop it. Nothing is asked on a connection that has ended since, nor
    // after a page a handler kept nothing of.
    if (sync.nextKey() != 0 && kept && mDrops == drops) requestNextPage(queue, sync.nextKey(), drops);
    if (sync.isLast()) {
        MutexGuard lock(&mThrottleMutex);
        mSyncThrottle.erase(queue.toBareString());
    }
    mLogSink.warn(LOG_AREA_CLIENT, "ChatClient::handleSync complete");
}

// ---- Holding back the paging

void ChatClient::setPagingGate(std::shared_ptr<PagingGate> gate) {
    const bool none = !gate;
    {
        std::lock_guard<std::mutex> lock(mPagingMutex);
        mPagingGate = std::move(gate);
        ++mReadingWakes;
    }
    // A recv held back asks the new gate.
    mReadingWoken.notify_all();
    // Nothing waits for a gate that is gone.
    if (none) resumePaging();
}

void ChatClient::resumePaging() {
    std::vector<HeldPage> held;
    {
        std::lock_guard<std::mutex> lock(mPagingMutex);
        held.swap(mHeldPages);
        mHeldNameBytes = 0;
        ++mReadingWakes;
    }
    mReadingWoken.notify_all();
    for (const HeldPage& page : held) {
        // Held on a connection that has ended: the next one syncs anew. One
        // held on the connection after it is still asked for.
        if (mDrops != page.drops) continue;
        sendSyncRequest(page.queue, page.key);
    }
}

void ChatClient::requestNextPage(const JID& queue, std::uint64_t key, std::uint64_t drops) {
    std::shared_ptr<PagingGate> gate;
    std::uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mPagingMutex);
        if (mDrops != drops) return;
        gate = mPagingGate;
        if (gate) {
            // Held first, then the gate asked (with no lock held): a resume
            // between the two sends it, one after them finds it.
            HeldPage page{queue, queue.toBareString(), key, drops};
            auto same = mHeldPages.begin();
            while (same != mHeldPages.end() && same->name != page.name) ++same;
            if (same != mHeldPages.end()) {
                same->key = key;
                same->drops = drops;
            } else if (mHeldPages.size() < kMaxHeldPages &&
                       mHeldNameBytes + page.name.size() <= kMaxHeldNameBytes) {
                mHeldNameBytes += page.name.size();
                mHeldPages.push_back(std::move(page));
            } else {
                dropped = ++mDroppedPages;
            }
        }
    }
    if (!gate) {
        sendSyncRequest(queue, key);
        return;
    }
    if (dropped != 0)
        mLogSink.warn(LOG_AREA_CLIENT, "ChatClient::handleSync: the held next pages are at their bound: one dropped, " +
                                           std::to_string(dropped) + " so far");
    bool admitted = false;
    guarded("ChatClient::requestNextPage", [&] { admitted = gate->admitsNextPage(); });
    if (admitted) resumePaging();
}

void ChatClient::wakeReading() {
    {
        std::lock_guard<std::mutex> lock(mPagingMutex);
        ++mReadingWakes;
    }
    mReadingWoken.notify_all();
}

// The wakes are counted before the gate is asked: a resume between the
// answer and the wait is not missed.
bool ChatClient::awaitReading(int& timeoutMicros) {
    using std::chrono::steady_clock;
    const bool unlimited = timeoutMicros < 0;
    const steady_clock::time_point deadline =
        steady_clock::now() + std::chrono::microseconds(unlimited ? 0 : timeoutMicros);
    const std::uint64_t drops = mDrops;
    bool waited = false;
    // While logging in nothing is held back: the login reply must come in.
    while (provisioned()) {
        std::shared_ptr<PagingGate> gate;
        std::uint64_t wakes = 0;
        {
            std::lock_guard<std::mutex> lock(mPagingMutex);
            gate = mPagingGate;
            wakes = mReadingWakes;
        }
        if (!gate) break;
        bool admitted = true;
        guarded("ChatClient::recv", [&] { admitted = gate->admitsReading(); });
        if (admitted) break;
        // Held back, not idle: what waits behind the hold is the service's,
        // and closing the connection for being idle would only have it sent
        // again. Nor silent: what the service answered meanwhile waits
        // unread, through this turn and the next ones, until the gate admits
        // reading again or the connection drops.
        updateActiveTime();
        mListening.hold(true);
        // A drop counted before the hold began lets nothing be held; one
        // counted after it lets go of the hold itself.
        if (mDrops != drops) {
            mListening.hold(false);
            return false;
        }
        {
            std::unique_lock<std::mutex> lock(mPagingMutex);
            const auto woken = [&] { return mReadingWakes != wakes; };
            if (unlimited)
                mReadingWoken.wait(lock, woken);
            else if (!mReadingWoken.wait_until(lock, deadline, woken))
                return false;
        }
        waited = true;
        if (mDrops != drops) {
            // A drop that came as the hold began: nothing is held any more.
            mListening.hold(false);
            return false;
        }
    }
    mListening.hold(false);
    if (waited && !unlimited) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now());
        timeoutMicros = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    return true;
}

// Only the service (no sender name) or the user's own address may end the
// session: another user's item must not log the user out.
void ChatClient::handleStatistic(int operation, const JID& from) {
    mLogSink.warn(LOG_AREA_CLIENT, "ChatClient::handleStatistic begin");
    mLogSink.warn(LOG_AREA_CLIENT, "ChatClient::handleStatistic operation: " + std::to_string(operation) +
                                       ", from: " + BaseNode::escapedText(from.toFullString()));
    if (operation == 1 || operation == 2) {
        if (!from.name().empty() && from.name() != ownName())
            mLogSink.err(LOG_AREA_CLIENT, "ChatClient::handleStatistic ignored: sent by another user");
        else
            disconnect(operation == 1 ? ConnUserRemoved : ConnUserLoginAnotherDevice);
    }
    mLogSink.warn(LOG_AREA_CLIENT, "ChatClient::handleStatistic complete");
}

// ---- Dispatch

bool ChatClient::notifyChatEvent(std::vector<Message*>& messages) {
    mLogSink.warn(LOG_AREA_CLIENT, "ChatClient::notifyChatEvent begin");
    if (isActivity(messages)) updateActiveTime();
    bool kept = true;
    forEachHandler(mChatHandlers, "ChatClient::notifyChatEvent", [&messages, &kept](ChatHandler& handler) {
        if (!handler.handleMessages(messages)) kept = false;
    });
    mLogSink.warn(LOG_AREA_CLIENT, "ChatClient::notifyChatEvent complete");
    return kept;
}

bool ChatClient::isActivity(const std::vector<Message*>& messages) {
    if (messages.size() != 1 || !messages[0]) return true;
    const MessageBody* body = messages[0]->body();
    if (!body) return true;
    const int type = body->type();
    if (type == pb::MessageBody::READ_ACK || type == pb::MessageBody::DELIVER_ACK) return true;
    for (const auto& content : body->contents()) {
        if (content->type() != pb::MessageBody_Content::COMMAND) continue;
        const std::string& action = content->action();
        for (const std::string* prefix : {&DEBUG_COMMAND_NAMESPACE, &DEBUG_COMMAND_PREFIX})
            if (action.size() > prefix->size() && action.compare(0, prefix->size(), *prefix) == 0) return false;
    }
    return true;
}

void ChatClient::notifyRosterEvent(RosterMeta* meta) {
    RosterBody* body = meta->body();
    if (!body) return;
    const auto* status = body->status();
    if (tracing())
        mLogSink.warn(LOG_AREA_CLIENT,
                      (status ? "RosterEvent: status code: " + std::to_string(status->errorCode()) + "\n"
                              : std::string("RosterEvent: \n")) +
                          BaseNode::traceText([body] { return body->toString(); }));
    const int operation = body->operation();
    const JID from = body->from();
    const std::string reason = body->reason();
    const std::string version = body->rosterVer();
    forEachHandler(mRosterHandlers, "ChatClient::notifyRosterEvent", [&](RosterEventHandler& handler) {
        handler.handleRosterEvent(operation, from, reason, version);
    });
    mLogSink.warn(LOG_AREA_CLIENT, "ChatClient::notifyRosterEvent complete");
}

void ChatClient::notifyMucEvent(MUCMeta* meta) {
    mLogSink.warn(LOG_AREA_CLIENT, "ChatClient::notifyMucEvent begin");
    MUCBody* body = meta->body();
    if (!body) {
        mLogSink.warn(LOG_AREA_CLIENT, "ChatClient::notifyMucEvent complete: invalid body");
        return;
    }
    if (dispatchMucResult(meta)) {
        mLogSink.warn(LOG_AREA_CLIENT, "ChatClient::notifyMucEvent complete: operation result");
        return;
    }
    forEachHandler(mMucHandlers, "ChatClient::notifyMucEvent",
                   [body](MucEventHandler& handler) { handler.handleMucEvent(body); });
    mLogSink.warn(LOG_AREA_CLIENT, "ChatClient::notifyMucEvent complete");
}

// The MUCs are looked up and their calls marked under way in one step under
// the registry lock, so a MUC being destroyed on another thread waits for the
// call; nothing of the MUC is used after it, since it may destroy itself
// inside.
bool ChatClient::dispatchMucResult(MUCMeta* meta) {
    MUCBody* body = meta->body();
    if (!body || body->from().name() != ownName()) return false;
    MUC* group = nullptr;
    MUC* room = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMucMutex);
        const auto groupIt = mMucRegistry.find({body->mucId().name(), false});
        const auto roomIt = mMucRegistry.find({body->mucId().name(), true});
        if (groupIt != mMucRegistry.end()) group = groupIt->second;
        if (roomIt != mMucRegistry.end()) room = roomIt->second;
        if (!group && !room) return false;
        if (group) mMucCalls.begin(group);
        if (room) mMucCalls.begin(room);
    }
    const CallScope groupScope(mMucMutex, mMucCalls, group);
    const CallScope roomScope(mMucMutex, mMucCalls, room);
    MUC* const muc = group && room ? pickMucForResult(group, room, *body) : (group ? group : room);
    bool consumed = false;
    // A result whose handler threw was delivered to its owner all the same.
    if (!guarded("ChatClient::dispatchMucResult", [&] { consumed = muc->handleResult(*body); })) consumed = true;
    return consumed;
}

// The one whose owner waits for the operation's result; when both or
// neither do, the body's chat-room flag decides.
MUC* ChatClient::pickMucForResult(MUC* group, MUC* room, const MUCBody& body) {
    const int operation = body.operation();
    bool groupWaits = false;
    bool roomWaits = false;
    guarded("ChatClient::pickMucForResult", [&] {
        groupWaits = group->awaitsResult(operation);
        roomWaits = room->awaitsResult(operation);
    });
    if (groupWaits != roomWaits) return roomWaits ? room : group;
    return body.isChatroom() ? room : group;
}

// Redirect targets come over an unauthenticated connection: only entries with
// a plausible host and a real port (or none: the default port) are followed.
// Without one the client stays as it is, still receiving.
void ChatClient::handleRedirect(Status& status) {
    std::vector<std::pair<std::string, int>> usable;
    const pb::Status& wire = *status.pb();
    for (const pb::RedirectInfo& entry : wire.redirect_info()) {
        if (!isUsableHost(entry.host())) continue;
        if (entry.has_port() && !isUsablePort(entry.port())) continue;
        usable.emplace_back(entry.host(), entry.has_port() ? static_cast<int>(entry.port()) : -1);
    }
    if (usable.empty()) {
        if (status.redirectInfoSize() > 0)
            mLogSink.warn(LOG_AREA_CLIENT, "handleRedirect: no usable server among " +
                                               std::to_string(status.redirectInfoSize()));
        return;
    }
    const auto& [host, port] = usable[static_cast<size_t>(platform::randomBelow(static_cast<int>(usable.size())))];
    mConnection->disconnect();
    notifyListeners([&host = host, port = port](ConnectionListener& l) { l.onRedirect(host, port); });
}

} // namespace quorlin::protocol

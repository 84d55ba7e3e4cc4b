#ifndef QUORLIN_SOCIAL_TQCONTACTMANAGER_H
#define QUORLIN_SOCIAL_TQCONTACTMANAGER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TQContactListener.h"
#include "TQContactManagerInterface.h"
#include "TQError.h"
#include "chat/TQConversationRemover.h"
#include "client/TQConfigManager.h"
#include "client/TQManagerBase.h"
#include "client/TQManagerContext.h"
#include "client/TQSessionManager.h"
#include "foundation/TQListenerList.h"
#include "foundation/TQSemaphoreTracker.h"
#include "protocol/Handlers.h"
#include "protocol/JID.h"
#include "protocol/SyncNodes.h"
#include "store/TQDatabase.h"
#include "tqstl"

namespace quorlin {

class TQRestCall;

// The user's contacts and blacklist.
//
// Everything belongs to a login: an operation takes the context's login
// when it begins, a pushed event the login of the connection it was read
// on, and each carries it to the end. Nothing of an ended login changes the
// next one's lists, store, roster version, waits or listeners.
//
// Reads: both lists are kept in memory once loaded (from the store or the
// server) until logout. A list is filled only inside a scope of its login,
// so a read that ends after its login ended fills and stores nothing and
// answers USER_NOT_LOGIN (a server read also logs "user changed"). A
// refresh from the server replaces the table in one transaction and the
// in-memory list in one locked step, so a reader sees the old list or the
// new one, never an empty one in between. The server reads
// are aborted once their login ends, so neither a logout nor the teardown
// waits them out.
//
// Changes go over the sync connection as roster requests, sent only while
// their login is current, each waited for (armed before it leaves) up to
// 40 s (scaled). ADD and DECLINE are confirmed by the service's
// acknowledgement of their own item: each such request waits on a key of
// its own, so a late acknowledgement of an earlier one completes nothing.
// REMOVE, ACCEPT, BAN and ALLOW are confirmed by the roster event the
// service pushes back, which names no request: those callers wait on their
// kind ("3" to "7"), and one event releases every caller of its kind. The
// end of the login and the teardown end the waits at once with
// SERVER_TIMEOUT; a disconnect does not, as the confirmation may still come
// after the reconnect.
//
// Pushed roster events are posted from the connection worker to the
// callback thread bound to their login and applied there one at a time, in
// arrival order: the store, the in-memory lists and the waits inside a
// scope of the login, then the listeners. An event whose login ended first
// changes nothing; an event from another application's user is logged and
// dropped.
//
// Listener calls are made with no lock held; once removeContactListener
// returns no call to that listener is under way on another thread.
class TQContactManager : public TQContactManagerInterface,
                         public TQManagerBase,
                         public protocol::RosterEventHandler,
                         public protocol::SyncTrackHandler {
public:
    // The replies' readers, also driven on their own by the fuzz targets.
    // The roster reply's names and version; SERVER_UNKNOWN_ERROR for an
    // unusable body.
    static bool readRoster(const std::string& body, const std::string& storedVersion,
                           std::vector<std::string>& names, std::string& version, int& count, TQError& error);
    // The blacklist reply's names; SERVER_UNKNOWN_ERROR for an unusable
    // body.
    static bool readBlackList(const std::string& body, std::vector<std::string>& names, TQError& error);

    // A production limit, applied through scaledMs where it is waited.
    static constexpr std::int64_t kRosterTimeoutMs = 40000;

    // The session's protocol client exists already; the manager registers
    // its roster handler with it. The remover (the chat manager; not owned,
    // may be null) removes the conversation of a deleted contact.
    TQContactManager(std::shared_ptr<TQManagerContext> context, TQConversationRemover* conversations);
    // Made to go after the context closed and the calls it counts returned
    // (the client's teardown): ends any wait left (SERVER_TIMEOUT) and
    // unregisters from the protocol client.
    ~TQContactManager() override;
    TQContactManager(const TQContactManager&) = delete;
    TQContactManager& operator=(const TQContactManager&) = delete;

    // ---- TQContactManagerInterface
    void registerContactListener(TQContactListener* listener) override;
    void removeContactListener(TQContactListener* listener) override;
    std::vector<std::string> allContacts(TQError& error) override;
    std::vector<std::string> getContactsFromServer(TQError& error) override;
    std::vector<std::string> getContactsFromDB(TQError& error) override;
    void inviteContact(const std::string& userName, const std::string& reason, TQError& error) override;
    void deleteContact(const std::string& userName, TQError& error) override;
    void acceptInvitation(const std::string& userName, TQError& error) override;
    void declineInvitation(const std::string& userName, TQError& error) override;
    std::vector<std::string> blacklist(TQError& error) override;
    std::vector<std::string> getBlackListFromServer(TQError& error) override;
    std::vector<std::string> getBlackListFromDB(TQError& error) override;
    void saveBlackList(const std::vector<std::string>& userNames, TQError& error) override;
    void addToBlackList(std::string userName, bool bothDirections, TQError& error) override;
    void removeFromBlackList(std::string userName, TQError& error) override;

    // ---- TQManagerBase
    void onLogin() override {}
    // Ends the pending waits with SERVER_TIMEOUT; does not block.
    void onLoginEnding() override;
    // Forgets both lists; the store is left alone.
    void onLogout() override;

    // ---- Protocol handlers, on the connection worker
    // Posts the event to the callback thread.
    void handleRosterEvent(int operation, const protocol::JID& from, std::string reason,
                           std::string version) override;
    // The acknowledgement of a request: releases the ADD or DECLINE caller
    // of that request when it carries no status or a status with code 0.
    void handleTrack(const protocol::SyncDL& response, int context) override;
    using protocol::SyncTrackHandler::handleTrack;

    // The context's login gate, then the session's connection check
    // (USER_NOT_LOGIN or SERVER_NOT_REACHABLE on failure), and
    // USER_NOT_LOGIN when the login ended meanwhile. True when the call
    // may go on.
    bool checkLogin(const TQLoginRef& login, TQError& error);

private:
    // What one REST read received.
    struct RestReply;

    // ---- Reads
    // The store's names, filled into the list and the list marked loaded
    // in one locked step; USER_NOT_LOGIN and nothing when the login ended
    // before the fill.
    std::vector<std::string> loadList(const TQLoginRef& login, TQVector<std::string>& list,
                                      std::atomic<bool>& loaded, std::vector<std::string> (TQDatabase::*load)(),
                                      TQError& error);
    // A copy of the loaded list; USER_NOT_LOGIN and nothing when the login
    // ended.
    static std::vector<std::string> copyFor(const TQLoginRef& login, const TQVector<std::string>& list,
                                            TQError& error);
    // The interface's reads for the login they belong to.
    std::vector<std::string> allContactsOf(const TQLoginRef& login, TQError& error);
    std::vector<std::string> blacklistOf(const TQLoginRef& login, TQError& error);
    std::vector<std::string> contactsFromDB(const TQLoginRef& login, TQError& error);
    std::vector<std::string> blackListFromDB(const TQLoginRef& login, TQError& error);
    // One list read (the call's retries), aborted once the login ends;
    // each failed attempt logged under `what`. Sets error on failure.
    RestReply fetchList(const TQLoginRef& login, const std::string& what, TQRestCall& call, TQError& error);
    // Whether the login the read started for ended during it: then logged
    // under `what` with the user, and USER_NOT_LOGIN.
    static bool userChanged(const char* what, const TQLoginRef& login, const std::string& user, TQError& error);

    // ---- Changes
    // A change of one kind: logs `what` and the name, returns at once for an
    // empty name when `skipEmpty`, checks the login, then sends and waits.
    void change(const char* what, int operation, const std::string& userName, bool skipEmpty, bool biDirection,
                TQError& error);
    // Builds the targets, arms the wait, sends while the login is current
    // and waits: SERVER_TIMEOUT when no confirmation came (or the login's
    // end or the teardown ended the wait).
    void sendAndWait(const TQLoginRef& login, int operation, const std::vector<std::string>& userNames,
                     const std::string& reason, bool biDirection, TQError& error);
    // One target per name: the name with the application key, no domain.
    std::vector<protocol::JID> targetsOf(const std::vector<std::string>& userNames);
    // The context a change's item is tracked with: the operation, and for
    // those the acknowledgement confirms a number of the request's own.
    int nextContext(int operation);
    // The key a change of that context waits on and its confirmation
    // releases: the kind ("3"), or the kind and the request ("2#17").
    static std::string waitKey(int context);
    // Releases every caller waiting on the operation's key.
    void release(int operation);
    // Sends an ACCEPT for the inviting user without waiting.
    void autoAcceptInvitation(const std::string& userName);
    // Applies one pushed event of login (on the callback thread).
    void doHandleRosterEvent(const TQLoginRef& login, int operation, const protocol::JID& from,
                             const std::string& reason, const std::string& version);
    // The event's change of the store, the lists and the waits.
    void applyRosterEvent(int operation, const std::string& userName, const std::string& version);
    static void eraseAll(TQVector<std::string>& list, const std::string& userName);
    static void appendOnce(TQVector<std::string>& list, const std::string& userName);

    // ---- Listeners
    void callListeners(const std::function<void(TQContactListener&)>& call);

    const std::shared_ptr<TQManagerContext> mContext;
    std::shared_ptr<TQConfigManager> mConfigManager;
    std::shared_ptr<TQDatabase> mDatabase;
    TQConversationRemover* mConversations;
    std::shared_ptr<TQSessionManager> mSessionManager;
    protocol::ChatClient* mChatClient;

    TQSemaphoreTracker mTracker;
    std::atomic<unsigned> mLastRequest{0};  // numbers the requests the acknowledgement confirms

    TQListenerList<TQContactListener> mListeners;

    // Replaced whole under their own locks (see the class comment).
    TQVector<std::string> mContacts;
    TQVector<std::string> mBlacklist;
    std::atomic<bool> mContactsLoaded{false};
    std::atomic<bool> mBlacklistLoaded{false};
};

}  // namespace quorlin

#endif

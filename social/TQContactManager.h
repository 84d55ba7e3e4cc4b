#ifndef QUORLIN_SOCIAL_TQCONTACTMANAGER_H
#define QUORLIN_SOCIAL_TQCONTACTMANAGER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TQCallback.h"
#include "TQChatManagerInterface.h"
#include "TQContactListener.h"
#include "TQContactManagerInterface.h"
#include "TQError.h"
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

// The user's contacts and blacklist.
//
// Reads: both lists are kept in memory once loaded (from the store or the
// server) until logout. A refresh from the server replaces the table in one
// transaction and the in-memory list in one locked step, so a reader sees
// the old list or the new one, never an empty one in between.
//
// Changes go over the sync connection as roster requests. The caller waits
// on the request's kind ("2" ADD to "7" ALLOW), armed before the request
// leaves, for up to 40 s (scaled): ADD and DECLINE are confirmed by the
// service's acknowledgement, REMOVE, ACCEPT, BAN and ALLOW by the roster
// event the service pushes back. One confirmation releases every caller
// waiting on its kind. Logout and destruction end the waits at once with
// 301; a disconnect does not, as the confirmation may still come after the
// reconnect.
//
// Pushed roster events are posted from the connection worker to the
// session's callback thread and applied there one at a time, in arrival
// order: store, in-memory lists, waits, then the listeners. Events still
// queued at logout are dropped, so they never reach the next user's store.
// An event from another application's user is logged and dropped.
//
// Listener calls are made with no lock held; once removeContactListener
// returns no call to that listener is under way on another thread.
class TQContactManager : public TQContactManagerInterface,
                         public TQManagerBase,
                         public protocol::RosterEventHandler,
                         public protocol::SyncTrackHandler {
public:
    // The replies' readers, also driven on their own by the fuzz targets.
    // The roster reply's names and version; 303 for an unusable body.
    static bool readRoster(const std::string& body, const std::string& storedVersion,
                           std::vector<std::string>& names, std::string& version, int& count, TQError& error);
    // The blacklist reply's names; 303 for an unusable body.
    static bool readBlackList(const std::string& body, std::vector<std::string>& names, TQError& error);

    // Production limits, applied through scaledMs where they are waited.
    static constexpr std::int64_t kRosterTimeoutMs = 40000;
    static constexpr int kRestTimeoutSeconds = 40;

    // The session's protocol client exists already; the manager registers
    // its roster handler with it. The chat manager (not owned, may be null)
    // removes the conversation of a deleted contact.
    TQContactManager(std::shared_ptr<TQManagerContext> context, TQChatManagerInterface* chatManager);
    // Ends the waits (301), unregisters from the protocol client, silences
    // queued events and waits for the operations under way to return.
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
    // Forgets both lists, ends the pending waits with 301 and drops the
    // roster events not yet applied (waiting for one being applied on
    // another thread). The store is left alone.
    void onLogout() override;

    // ---- Protocol handlers, on the connection worker
    // Posts the event to the callback thread.
    void handleRosterEvent(int operation, const protocol::JID& from, std::string reason,
                           std::string version) override;
    // The acknowledgement of a request: releases ADD or DECLINE callers
    // when it carries no status or a status with code 0.
    void handleTrack(const protocol::SyncDL& response, int context) override;
    using protocol::SyncTrackHandler::handleTrack;

    // Logged in: the session's connection check (201 or 300 on failure).
    // Not logged in: 201.
    bool checkLogin(TQError& error);

private:
    // Marks an operation under way for its scope: the destructor waits for
    // those to return.
    class CallScope {
    public:
        explicit CallScope(TQContactManager& owner);
        ~CallScope();
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

    private:
        TQContactManager& mOwner;
    };
    // What one REST read received.
    struct RestReply;

    // ---- Reads
    // Not logged in: 201, and true.
    bool refuseLoggedOut(TQError& error);
    // Fills the list from the store in one locked step, then marks it loaded.
    std::vector<std::string> loadList(TQVector<std::string>& list, std::atomic<bool>& loaded,
                                      std::vector<std::string> (TQDatabase::*load)());
    // One GET of path under the current REST host, with the repeats of a
    // list read (a refreshed token on 401, the next host on -5, the same
    // again on -6; one repeat in all). Sets error on failure.
    RestReply fetchList(const std::string& what, const std::string& path, TQError& error);
    // Whether the logout of the user the read started for (or another
    // user's login) came during it: then logged under `what`, and 205.
    bool userChanged(const char* what, std::uint64_t session, const std::string& user, TQError& error);

    // ---- Changes
    // A change of one kind: logs `what` and the name, returns at once for an
    // empty name when `skipEmpty`, checks the login, then sends and waits.
    void change(const char* what, int operation, const std::string& userName, bool skipEmpty, bool biDirection,
                TQError& error);
    // Builds the targets, arms the kind's wait, sends and waits: 301 when
    // no confirmation came (or logout or destruction ended the wait).
    void sendAndWait(int operation, const std::vector<std::string>& userNames, const std::string& reason,
                     bool biDirection, std::uint64_t session, TQError& error);
    // One target per name: the name with the application key, no domain.
    std::vector<protocol::JID> targetsOf(const std::vector<std::string>& userNames);
    // Releases every caller waiting on the operation's kind.
    void release(int operation);
    // Sends an ACCEPT for the inviting user without waiting.
    void autoAcceptInvitation(const std::string& userName);
    // Applies one pushed event (on the callback thread).
    void doHandleRosterEvent(int operation, const protocol::JID& from, const std::string& reason,
                             const std::string& version);
    static void eraseAll(TQVector<std::string>& list, const std::string& userName);

    // ---- Listeners and posted tasks
    void callListeners(const std::function<void(TQContactListener&)>& call);
    // Runs task on the callback thread unless the manager goes or the user
    // logs out first.
    void post(std::function<void()> task);

    const std::shared_ptr<TQManagerContext> mContext;
    std::shared_ptr<TQConfigManager> mConfigManager;
    std::shared_ptr<TQDatabase> mDatabase;
    TQChatManagerInterface* mChatManager;
    std::shared_ptr<TQSessionManager> mSessionManager;
    protocol::ChatClient* mChatClient;

    TQSemaphoreTracker mTracker;
    // Raised by onLogout; a read or a wait that began before it is stale.
    std::atomic<std::uint64_t> mSession{0};
    std::atomic<bool> mClosing{false};

    TQListenerList<TQContactListener> mListeners;

    // The guard of the tasks posted to the callback thread, replaced at
    // every logout so the queued ones of the ended session do nothing.
    std::mutex mGuardMutex;
    std::unique_ptr<TQCallbackObserverHandle> mTaskGuard;

    std::mutex mCallsMutex;
    std::condition_variable mCallsEnded;
    int mCalls = 0;

    // Replaced whole under their own locks (see the class comment).
    TQVector<std::string> mContacts;
    TQVector<std::string> mBlacklist;
    std::atomic<bool> mContactsLoaded{false};
    std::atomic<bool> mBlacklistLoaded{false};
};

}  // namespace quorlin

#endif

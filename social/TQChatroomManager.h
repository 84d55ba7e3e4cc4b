#ifndef QUORLIN_SOCIAL_TQCHATROOMMANAGER_H
#define QUORLIN_SOCIAL_TQCHATROOMMANAGER_H

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TQChatroom.h"
#include "TQChatroomManagerInterface.h"
#include "TQChatroomManagerListener.h"
#include "TQConnectionListener.h"
#include "chat/TQConversationRemover.h"
#include "client/TQConfigManager.h"
#include "client/TQLogin.h"
#include "client/TQManagerBase.h"
#include "client/TQManagerContext.h"
#include "client/TQSessionManager.h"
#include "foundation/TQJson.h"
#include "foundation/TQListenerList.h"
#include "foundation/TQTaskQueue.h"
#include "protocol/Handlers.h"
#include "store/TQDatabase.h"
#include "tqstl"

namespace quorlin {

namespace protocol {
class ChatClient;
class JID;
}  // namespace protocol

// The chat rooms of the logged-in user: the service's room listing and
// details over REST, joining and leaving over the sync connection, the room
// events the service pushes, and the rooms remembered in the database.
//
// Membership does not outlive a login: rooms remembered from an earlier one
// are left on the service once the user is logged in and connected (unless
// the user owns one and owners may not leave), by one task on the worker
// "ChatroomTaskQueue"; a leave that finds no connection is carried out by
// that worker after the next connect.
//
// Logins: every operation, listing and task takes the login it belongs to
// when it begins (the context's), every room event the login of the
// connection it came on, and each carries it: its REST transfers end
// (USER_NOT_LOGIN) once the login ended, its waits are ended by the logout,
// its queued tasks and listener calls run only while the login is still told,
// and its records (rooms, rows, objects, MUC attachments) land only inside a
// scope of the login, which the logout waits for before it forgets them.
// Nothing of an ended login reaches the next one.
//
// Threads: the interface operations run on the application's threads (the
// listing and details block for the transfer, joins and leaves for the
// connection check and the service's answer); handleMucEvent on the
// connection worker; onConnect and onDisconnect on the callback worker;
// onLogin and onLogout on the thread that logs in or out. Listener calls run
// on the callback worker, each under a guard of its listener: once
// removeListener or clearListeners returns, no call to a removed listener
// runs on another thread. The joined-rooms callback runs with no lock of this
// manager held, on the thread that changed the joined rooms; changes made
// while it runs are told by that call's thread once it returns, so that the
// last list told is the current one. Removing a left room's conversation
// runs with no lock held either.
//
// Destruction: waiting joins and leaves are ended first, then the worker is
// joined and the event handler removed. The client logs out and silences
// the posted tasks before; a manager taken down alone (while its login is
// current) stops its worker's tasks itself.
class TQChatroomManager : public TQChatroomManagerInterface,
                          public TQManagerBase,
                          public protocol::MucEventHandler,
                          public TQConnectionListener {
public:
    using JoinedChatroomsCallback = std::function<void(const std::vector<std::shared_ptr<TQChatroom>>&)>;

    // The "/chatrooms" listing reply as the service sends it; the reader is
    // also driven on its own by a fuzz target. Each element naming a room
    // (a non-empty string "id" or "groupid") is filled into the room
    // chatroomWithId gives for that id, its owner read from the JID text
    // under appKey. cursor: the reply's, when it has one. NO_ERROR, or
    // SERVER_UNKNOWN_ERROR for a reply of another shape.
    using ChatroomFactory = std::function<std::shared_ptr<TQChatroom>(const std::string&)>;
    static int readChatroomListing(const std::string& body, const std::string& appKey,
                                   const ChatroomFactory& chatroomWithId,
                                   std::vector<std::shared_ptr<TQChatroom>>& rooms, std::string& cursor);

    // conversations (the chat manager; not owned, may be null): removes a
    // left room's conversation.
    TQChatroomManager(std::shared_ptr<TQManagerContext> context, TQConversationRemover* conversations);
    ~TQChatroomManager() override;
    TQChatroomManager(const TQChatroomManager&) = delete;
    TQChatroomManager& operator=(const TQChatroomManager&) = delete;

    // Told the joined rooms every time they change; empty: nobody.
    void setJoinedChatroomsCallback(JoinedChatroomsCallback callback);

    // ---- TQChatroomManagerInterface
    void addListener(TQChatroomManagerListener* listener) override;
    void removeListener(TQChatroomManagerListener* listener) override;
    void clearListeners() override;
    std::shared_ptr<TQChatroom> chatroomWithId(const std::string& chatroomId) override;
    std::vector<std::shared_ptr<TQChatroom>> fetchAllChatrooms(TQError& error) override;
    std::shared_ptr<TQChatroom> fetchChatroomSpecification(const std::string& chatroomId, TQError& error,
                                                           bool fetchMembers) override;
    std::shared_ptr<TQChatroom> joinChatroom(const std::string& chatroomId, TQError& error) override;
    std::shared_ptr<TQChatroom> leaveChatroom(const std::string& chatroomId, TQError& error) override;
    TQCursorResult fetchChatroomsWithCursor(const std::string& cursor, int pageSize, TQError& error) override;
    std::shared_ptr<TQChatroom> joinedChatroomById(const std::string& chatroomId) override;

    // ---- TQManagerBase
    // Loads the remembered rooms and leaves them (or, without a connection,
    // announces them and leaves them after the connect).
    void onLogin() override;
    // The login ended: joins and leaves waiting for the service end with
    // USER_NOT_LOGIN. Does not block.
    void onLoginEnding() override;
    // Forgets the user's rooms and detaches the room objects. Called once
    // every scope of the ended login has closed.
    void onLogout() override;

    // ---- Room events (protocol::MucEventHandler; group events are ignored)
    void handleMucEvent(protocol::MUCBody* body) override;

    // ---- Connection events
    void onConnect() override;
    // Joins and leaves waiting for the service end with the drop's code.
    void onDisconnect(std::shared_ptr<TQError> error) override;

private:
    using RoomMap = TQMap<std::string, std::shared_ptr<TQChatroom>>;
    using Listeners = TQListenerList<TQChatroomManagerListener>;

    // The login an operation starting now belongs to (the caller counts
    // itself among the context's calls first): the context's login gate,
    // then a network when asked and a room id that is not empty when one
    // is given; else null with USER_NOT_LOGIN, SERVER_NOT_REACHABLE or
    // CHATROOM_INVALID_ID in the error.
    TQLoginRef begin(const std::optional<std::string>& chatroomId, bool needsNetwork, TQError& error);

    // ---- Listing (TQChatroomManager.cpp)
    // One listing call (a page of pageSize rooms after the cursor `after`
    // when pageSize > 0, else all), ended once login ends; fills the rooms
    // and the reply's cursor. description: the transfer's failure text.
    int listChatrooms(const TQLoginRef& login, int pageSize, const std::string& after,
                      std::vector<std::shared_ptr<TQChatroom>>& rooms, std::string& cursor,
                      std::string& description);

    // ---- Reporting
    // Posts call(listener) for every listener to the callback worker; it
    // runs only while login is still told.
    void postToListeners(const TQLoginRef& login, std::function<void(TQChatroomManagerListener&)> call);
    // Hands a copy of the joined rooms to the callback, on this thread, or
    // leaves it to the thread telling now; nothing once login ended. Called
    // with no lock held.
    void tellJoinedChatrooms(const TQLoginRef& login);

    // ---- Membership (TQChatroomManagerMembership.cpp)
    std::string loginUser() const;
    // The user owns the room and owners may not leave.
    bool ownerMayNotLeave(const std::shared_ptr<TQChatroom>& room) const;
    // Removes a left room's conversation and its messages when leaving
    // does. Called with no lock held.
    void removeLeftConversation(const std::string& id);
    // The records alone, inside a scope of their login the caller holds;
    // the caller tells what changed once it holds no lock.
    void attach(const std::shared_ptr<TQChatroom>& room);
    // The join record counts the user among the members once, when the
    // room becomes joined; the leave record takes the user out again.
    void recordJoin(const std::shared_ptr<TQChatroom>& room);
    // False when the room was not joined.
    bool recordLeave(const std::string& id);
    // After a leave record: the left room's conversation, then the callback.
    void reportLeave(const TQLoginRef& login, const std::string& id);
    // The room's join or leave with the room marked busy in the context
    // meanwhile; USER_NOT_LOGIN without sending once login ended.
    int runBusy(const TQLoginRef& login, const std::shared_ptr<TQChatroom>& room, bool join);
    // leaveChatroom past its checks; left: the leave record was made, for
    // the caller to report.
    std::shared_ptr<TQChatroom> leaveAndRecord(const TQLoginRef& login, const std::string& chatroomId,
                                               TQError& error, bool& left);
    // The login task: leaves the remembered rooms.
    void leaveRememberedChatrooms(const TQLoginRef& login, const std::vector<std::shared_ptr<TQChatroom>>& rooms);
    // The connect task: leaves the rooms still pending.
    void leavePendingChatrooms(const TQLoginRef& login, const std::vector<std::shared_ptr<TQChatroom>>& rooms);
    // Ends the waits of the rooms (not the groups) with a join or leave
    // waiting for the service: they are detached, and end with
    // USER_NOT_LOGIN.
    void detachBusyChatrooms();

    static std::shared_ptr<TQChatroom> lookup(RoomMap& map, const std::string& id);

    const std::shared_ptr<TQManagerContext> mContext;
    std::shared_ptr<TQConfigManager> mConfigManager;
    std::shared_ptr<TQSessionManager> mSessionManager;
    protocol::ChatClient* mChatClient;
    std::shared_ptr<TQDatabase> mDatabase;
    TQConversationRemover* mConversations;
    std::string mChatDomain;
    std::string mGroupDomain;

    RoomMap mJoinedChatrooms;
    TQMap<std::string, std::weak_ptr<TQChatroom>> mAllChatrooms;
    std::size_t mAllChatroomsSwept = 0;  // under mAllChatrooms' lock
    RoomMap mPendingLeaveChatrooms;

    std::mutex mCallbackMutex;  // the joined-rooms callback and the two flags
    JoinedChatroomsCallback mJoinedChatroomsCallback;
    bool mTelling = false;    // a thread is telling the callback
    bool mTellAgain = false;  // the rooms changed since its list was taken

    // Shared with the posted rounds, which never reach this manager.
    const std::shared_ptr<Listeners> mListeners;

    // Serialises the joins' and leaves' exchanges with the service and the
    // records of joins and of the login and connect tasks. Never held while
    // a listener, the chat manager or the joined-rooms callback is told.
    std::mutex mMutex;
    // Under mMutex: joins recorded and not yet answered, by room object (one
    // per id within a login). A refused join undoes its record only when no
    // other is still to answer.
    std::map<const TQChatroom*, int> mJoinsUnderWay;
    // Set first by the destructor: the worker's tasks stop. The client's
    // teardown ends the login before; this serves a manager taken down
    // alone.
    std::atomic<bool> mClosing{false};

    std::shared_ptr<TQTaskQueue::TQTaskQueueThread> mTaskQueue;
};

}  // namespace quorlin

#endif

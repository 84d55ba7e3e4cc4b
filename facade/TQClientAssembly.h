#ifndef QUORLIN_CLIENT_TQCLIENTASSEMBLY_H
#define QUORLIN_CLIENT_TQCLIENTASSEMBLY_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "TQChatConfigs.h"
#include "TQError.h"
#include "client/TQLogin.h"

namespace quorlin {

class TQChatManager;
class TQChatroomManager;
class TQConfigManager;
class TQContactManager;
class TQDatabase;
class TQGroupManager;
class TQManagerBase;
class TQManagerContext;
class TQPathUtil;
class TQSessionManager;

// The client's components and the one order in which they are built,
// wired, logged in, logged out and taken down: the client implementation
// and the test fixtures both use it.
//
// Built: the path utility, the database, the configuration manager, the
// session manager, the manager context, then the chat, group, chat-room and
// contact managers (the first three hear the session's connection events).
//
// Login: the configuration and session hooks, the user's store, the session
// login, then the managers' onLogin in their order. Logout: the session
// logout (its login value ends: work of it stops, transfers abort), the
// managers' onLoginEnding (their waits wake), the wait for the login's open
// scopes, the configuration's, the session's and the managers' onLogout,
// then the store closes. A session the service ended leaves the user's
// state in place until the next login or logout, which runs those steps
// first.
//
// Threads: login and logout may be called from any thread, a listener
// included, and never wait for each other's network steps: a logout during
// a login ends it at once (the login returns USER_NOT_LOGIN) and returns
// once the login has let its state go. A login or logout called from the
// callback thread while another thread logs out returns at once
// (USER_ALREADY_LOGIN for a login): the logout under way waits for
// listener calls to end.
//
// Nothing thrown inside leaves a login or a logout, nor keeps either from
// ending: a step of a logout that throws is logged and the steps after it
// (the store's close among them) run; a login that throws ends what it
// began and returns GENERAL_ERROR.
class TQClientAssembly {
public:
    explicit TQClientAssembly(std::shared_ptr<TQChatConfigs> configs);
    // Logs out when somebody is logged in (the configuration is not
    // saved), closes the context, then takes the managers down: contact,
    // chat room, group, chat.
    ~TQClientAssembly();
    TQClientAssembly(const TQClientAssembly&) = delete;
    TQClientAssembly& operator=(const TQClientAssembly&) = delete;

    // The name is lower-cased and trimmed. NO_ERROR, or INVALID_USER_NAME
    // for a name that is not a valid user name and a single path component
    // (checked before the store is opened), USER_ALREADY_LOGIN while another
    // user is logged in or logging in, DATABASE_ERROR when another client
    // (in this process or another) holds the user's store in this work
    // folder, else the session's code.
    // The same user again gives NO_ERROR without anything sent.
    std::shared_ptr<TQError> login(const std::string& user, const std::string& password, bool isAutoLogin);
    void logout();

    TQManagerContext& context() { return *mContext; }
    TQConfigManager& config() { return *mConfig; }
    TQSessionManager& session() { return *mSession; }
    TQDatabase& database() { return *mDatabase; }
    TQChatManager& chat() { return *mChat; }
    TQGroupManager& groups() { return *mGroups; }
    TQChatroomManager& chatrooms() { return *mChatrooms; }
    TQContactManager& contacts() { return *mContacts; }
    const std::shared_ptr<TQManagerContext>& contextPtr() const { return mContext; }
    const std::shared_ptr<TQConfigManager>& configPtr() const { return mConfig; }
    const std::shared_ptr<TQSessionManager>& sessionPtr() const { return mSession; }
    const std::shared_ptr<TQDatabase>& databasePtr() const { return mDatabase; }
    const std::shared_ptr<TQPathUtil>& pathUtil() const { return mPathUtil; }

    // Takes one manager down early, as the teardown does (for tests of a
    // manager's own teardown); later calls of its getter are faults. The
    // group manager goes before the chat manager.
    void destroyChatManager();
    void destroyGroupManager();
    void destroyChatroomManager();
    void destroyContactManager();

private:
    enum class Phase { IDLE, LOGGING_IN, LOGGED_IN, LOGGING_OUT };
    class PhaseEnd;

    std::shared_ptr<TQError> runLogin(const std::string& name, const std::string& password, bool isAutoLogin,
                                      bool endHeldState);
    // The logout's steps after the session logout; saveConfig: the
    // configuration manager's onLogout runs.
    void releaseUserState(bool saveConfig);
    // Ends whatever login there is: the session logout and, when a login
    // is under way on another thread, the wait for it to let go; then the
    // user's state goes. False when another thread is logging out.
    bool endLogin(bool saveConfig);
    template <class Step>
    void forEachManager(Step step);

    std::shared_ptr<TQPathUtil> mPathUtil;
    std::shared_ptr<TQDatabase> mDatabase;
    std::shared_ptr<TQConfigManager> mConfig;
    std::shared_ptr<TQSessionManager> mSession;
    std::shared_ptr<TQManagerContext> mContext;
    std::unique_ptr<TQChatManager> mChat;
    std::unique_ptr<TQGroupManager> mGroups;
    std::unique_ptr<TQChatroomManager> mChatrooms;
    std::unique_ptr<TQContactManager> mContacts;

    // Guards the phase and the two fields after it; never held across a
    // step that waits.
    std::mutex mPhaseMutex;
    std::condition_variable mPhaseChanged;
    Phase mPhase = Phase::IDLE;
    // A logout asked for while the login was under way.
    bool mLogoutRequested = false;
    // Logins begun so far: a logout waiting for one to let go is not held
    // by the next.
    std::uint64_t mLoginRuns = 0;
    std::thread::id mLoggingOutThread;
    // The login whose user state the managers hold (LOGGED_IN, or a login
    // the service ended); only the thread that owns the phase touches it.
    TQLoginRef mHeldLogin;
};

}  // namespace quorlin

#endif

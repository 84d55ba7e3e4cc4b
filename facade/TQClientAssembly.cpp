#include "facade/TQClientAssembly.h"

#include <utility>

#include "chat/TQChatManager.h"
#include "client/TQConfigManager.h"
#include "client/TQLogin.h"
#include "client/TQManagerContext.h"
#include "client/TQSessionManager.h"
#include "foundation/TQCollector.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQPathUtil.h"
#include "foundation/TQUtils.h"
#include "platform/Files.h"
#include "social/TQChatroomManager.h"
#include "social/TQContactManager.h"
#include "social/TQGroupManager.h"
#include "store/TQDatabase.h"

namespace quorlin {

namespace {

std::shared_ptr<TQError> errorOf(int code) { return std::make_shared<TQError>(code); }

// Runs one step of ending a login and logs what it throws, so that the
// steps after it run all the same: the user's store is let go whatever
// happened before.
template <class Step>
void safely(const char* what, Step&& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        TQCoreLog::getInstance()->error() << "TQClientAssembly: " << what << " threw: " << e.what();
    } catch (...) {
        TQCoreLog::getInstance()->error() << "TQClientAssembly: " << what << " threw";
    }
}

}  // namespace

// Ends the phase a thread took (LOGGING_IN or LOGGING_OUT) when its scope
// ends, however it ends: IDLE, nobody logging out, the waiters woken. A
// login that succeeded keeps the phase it set.
class TQClientAssembly::PhaseEnd {
public:
    explicit PhaseEnd(TQClientAssembly& assembly) : mAssembly(assembly) {}
    ~PhaseEnd() {
        if (mKept) return;
        std::lock_guard<std::mutex> lock(mAssembly.mPhaseMutex);
        mAssembly.mPhase = Phase::IDLE;
        mAssembly.mLoggingOutThread = std::thread::id();
        mAssembly.mPhaseChanged.notify_all();
    }
    PhaseEnd(const PhaseEnd&) = delete;
    PhaseEnd& operator=(const PhaseEnd&) = delete;

    void keep() { mKept = true; }

private:
    TQClientAssembly& mAssembly;
    bool mKept = false;
};

TQClientAssembly::TQClientAssembly(std::shared_ptr<TQChatConfigs> configs) {
    mPathUtil =
        std::make_shared<TQPathUtil>(configs->getWorkPath(), configs->getLogPath(), configs->getDownloadPath());
    mDatabase = std::make_shared<TQDatabase>(mPathUtil);
    mConfig = std::make_shared<TQConfigManager>(mDatabase, mPathUtil);
    mConfig->init(configs);
    mDatabase->setConfigManager(mConfig);
    mSession = std::make_shared<TQSessionManager>(mConfig);
    mContext = std::make_shared<TQManagerContext>(mConfig, mSession, mDatabase);

    mChat = std::make_unique<TQChatManager>(mContext);
    mSession->connection().addConnectionListener(mChat.get());

    // The social managers reach the chat manager only to remove a
    // conversation.
    TQConversationRemover* const conversations = mChat.get();
    mGroups = std::make_unique<TQGroupManager>(mContext, conversations);
    mSession->connection().addConnectionListener(mGroups.get());
    // The chat manager checks received group items against the user's groups.
    mGroups->addListener(mChat.get());
    mChat->setGroupManager(mGroups.get());

    mChatrooms = std::make_unique<TQChatroomManager>(mContext, conversations);
    // ... and received room items against the joined rooms.
    TQChatManager* chat = mChat.get();
    mChatrooms->setJoinedChatroomsCallback(
        [chat](const std::vector<std::shared_ptr<TQChatroom>>& rooms) { chat->onUpdateMyChatroomList(rooms); });
    mSession->connection().addConnectionListener(mChatrooms.get());

    // No connection listener: it hears the protocol client directly.
    mContacts = std::make_unique<TQContactManager>(mContext, conversations);
}

TQClientAssembly::~TQClientAssembly() {
    TQCoreLog::getInstance()->warn() << "TQClientAssembly teardown";
    // Another thread's logout finishes first.
    while (!endLogin(false)) {
        std::unique_lock<std::mutex> lock(mPhaseMutex);
        mPhaseChanged.wait(lock, [this] { return mPhase != Phase::LOGGING_OUT; });
    }
    // Nothing posted by a manager runs from here on; calls still counted
    // were woken by the logout and return.
    mContext->close();
    mContext->calls().waitForCalls();
    mDatabase->setConfigManager(nullptr);
    mSession->connection().clearTasks();
    destroyContactManager();
    destroyChatroomManager();
    destroyGroupManager();
    if (mChat) destroyChatManager();
    mContext.reset();
    mSession.reset();
    mConfig.reset();
}

void TQClientAssembly::destroyContactManager() { mContacts.reset(); }

void TQClientAssembly::destroyChatroomManager() {
    if (!mChatrooms) return;
    mSession->connection().removeConnectionListener(mChatrooms.get());
    mChatrooms->setJoinedChatroomsCallback(nullptr);
    mChatrooms.reset();
}

void TQClientAssembly::destroyGroupManager() {
    if (!mGroups) return;
    mSession->connection().removeConnectionListener(mGroups.get());
    if (mChat) {
        mGroups->removeListener(mChat.get());
        // The chat manager outlives the group manager: it must not reach it.
        mChat->setGroupManager(nullptr);
    }
    mGroups.reset();
}

void TQClientAssembly::destroyChatManager() {
    destroyGroupManager();
    if (!mChat) return;
    mSession->connection().removeConnectionListener(mChat.get());
    mChat.reset();
}

template <class Step>
void TQClientAssembly::forEachManager(Step step) {
    // Chat, group, chat room, contact: the order they were made in.
    if (mChat) step(static_cast<TQManagerBase&>(*mChat));
    if (mGroups) step(static_cast<TQManagerBase&>(*mGroups));
    if (mChatrooms) step(static_cast<TQManagerBase&>(*mChatrooms));
    if (mContacts) step(static_cast<TQManagerBase&>(*mContacts));
}

// ---- Login

std::shared_ptr<TQError> TQClientAssembly::login(const std::string& user, const std::string& password,
                                                 bool isAutoLogin) {
    const std::string name = trimString(toLowerCase(user));
    bool endHeldState = false;
    {
        std::unique_lock<std::mutex> lock(mPhaseMutex);
        // A logout under way ends soon; the callback thread must not wait
        // for it, as the logout waits for listener calls.
        while (mPhase == Phase::LOGGING_OUT) {
            if (mContext->onCallbackThread() || mLoggingOutThread == std::this_thread::get_id())
                return errorOf(TQError::USER_ALREADY_LOGIN);
            mPhaseChanged.wait(lock);
        }
        if (mPhase == Phase::LOGGING_IN) return errorOf(TQError::USER_ALREADY_LOGIN);
        if (mPhase == Phase::LOGGED_IN) {
            if (mSession->loginState() != TQSessionManager::NOT_LOGGED_IN) {
                const std::string loginUser = mConfig->getLoginUser();
                return errorOf(name == loginUser ? TQError::NO_ERROR : TQError::USER_ALREADY_LOGIN);
            }
            // The service ended the last session: its user's state goes first.
            endHeldState = true;
        }
        // The name becomes the store's file name: it is checked before
        // anything is opened.
        if (!isValidUserName(name) || !platform::isSafePathComponent(name))
            return errorOf(TQError::INVALID_USER_NAME);
        mPhase = Phase::LOGGING_IN;
        mLogoutRequested = false;
        ++mLoginRuns;
    }
    // IDLE again on every way out but a login that succeeded.
    PhaseEnd phaseEnd(*this);
    std::shared_ptr<TQError> result;
    // Released below: a logout came once the session was in, or the login
    // threw half way.
    bool release = false;
    try {
        result = runLogin(name, password, isAutoLogin, endHeldState);
    } catch (const std::exception& e) {
        TQCoreLog::getInstance()->error() << "TQClientAssembly: the login threw: " << e.what();
        release = true;
    } catch (...) {
        TQCoreLog::getInstance()->error() << "TQClientAssembly: the login threw";
        release = true;
    }
    if (release) {
        safely("the session's logout", [this] { mSession->logout(); });
        result = errorOf(TQError::GENERAL_ERROR);
    }
    if (!result) result = errorOf(TQError::GENERAL_ERROR);
    {
        std::lock_guard<std::mutex> lock(mPhaseMutex);
        if (result->mErrorCode == TQError::NO_ERROR && mLogoutRequested) {
            // A logout came once the session was in: it ended the session,
            // and waits for this thread to let the user's state go.
            result = errorOf(TQError::USER_NOT_LOGIN);
            release = true;
        }
        if (result->mErrorCode == TQError::NO_ERROR) {
            mPhase = Phase::LOGGED_IN;
            mPhaseChanged.notify_all();
            phaseEnd.keep();
            return result;
        }
    }
    if (release) releaseUserState(true);
    return result;
}

std::shared_ptr<TQError> TQClientAssembly::runLogin(const std::string& name, const std::string& password,
                                                    bool isAutoLogin, bool endHeldState) {
    if (endHeldState) {
        mSession->logout();
        releaseUserState(true);
    }
    TQStopwatch stopwatch;
    stopwatch.start();
    mConfig->onLogin();
    mSession->onLogin();
    // Another client holds the user's store: it goes on unharmed, this
    // login is refused before anything is sent.
    if (mDatabase->open(name) == TQDatabase::OpenResult::InUse)
        return std::make_shared<TQError>(TQError::DATABASE_ERROR, TQDatabase::kStoreInUseText);
    std::shared_ptr<TQError> result =
        isAutoLogin ? mSession->autoLogin(name, password) : mSession->login(name, password);
    if (!result) result = errorOf(TQError::GENERAL_ERROR);
    if (result->mErrorCode != TQError::NO_ERROR) {
        mDatabase->close();
        return result;
    }
    mHeldLogin = mSession->currentLogin();
    forEachManager([](TQManagerBase& manager) { manager.onLogin(); });
    if (!isAutoLogin) {
        stopwatch.stop();
        TQCollector::collectChatLoginTime(stopwatch);
        mSession->setPresence(static_cast<int>(stopwatch.timeSpent()));
    }
    return result;
}

// ---- Logout

void TQClientAssembly::logout() { endLogin(true); }

bool TQClientAssembly::endLogin(bool saveConfig) {
    std::unique_lock<std::mutex> lock(mPhaseMutex);
    switch (mPhase) {
    case Phase::LOGGING_OUT:
        // Never waited for: the logout under way may be waiting for this
        // very thread's listener call.
        return false;
    case Phase::IDLE:
        // Nobody logged in: the steps run all the same (the settings are
        // saved, the store is closed).
        break;
    case Phase::LOGGING_IN: {
        // The login ends at once (its waits woken, its requests aborted);
        // its thread lets its state go, and this one waits for that.
        mLogoutRequested = true;
        const std::uint64_t run = mLoginRuns;
        lock.unlock();
        mSession->logout();
        lock.lock();
        mPhaseChanged.wait(lock, [&] { return mPhase != Phase::LOGGING_IN || mLoginRuns != run; });
        if (mPhase != Phase::LOGGED_IN || mLoginRuns != run) return true;
        // Logged in by now after all: logged out below.
        break;
    }
    case Phase::LOGGED_IN:
        break;
    }
    mPhase = Phase::LOGGING_OUT;
    mLoggingOutThread = std::this_thread::get_id();
    lock.unlock();
    // IDLE again however the steps end.
    const PhaseEnd phaseEnd(*this);
    safely("the session's logout", [this] { mSession->logout(); });
    releaseUserState(saveConfig);
    return true;
}

void TQClientAssembly::releaseUserState(bool saveConfig) {
    // The session's logout has ended the login value: nothing of it starts
    // any more. Its waits wake, then the steps still inside its scopes end.
    // Each step runs whatever one before it threw.
    const TQLoginRef login = std::move(mHeldLogin);
    mHeldLogin.reset();
    forEachManager([](TQManagerBase& manager) { safely("onLoginEnding", [&] { manager.onLoginEnding(); }); });
    if (login) safely("the wait for the login's scopes", [&] { login->waitForScopes(); });
    if (saveConfig) safely("saving the settings", [this] { mConfig->onLogout(); });
    safely("the session's onLogout", [this] { mSession->onLogout(); });
    forEachManager([](TQManagerBase& manager) { safely("onLogout", [&] { manager.onLogout(); }); });
    safely("closing the store", [this] { mDatabase->close(); });
}

}  // namespace quorlin

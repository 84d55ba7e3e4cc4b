// The contact manager's structure and its reading side: listeners, the
// in-memory lists, the store and the REST reads of the roster and the
// blacklist.
#include "social/TQContactManager.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "client/TQUrlEncode.h"
#include "client/http/TQHttpRequest.h"
#include "foundation/TQCollector.h"
#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQJson.h"

namespace quorlin {

TQContactManager::CallScope::CallScope(TQContactManager& owner) : mOwner(owner) {
    std::lock_guard<std::mutex> lock(mOwner.mCallsMutex);
    ++mOwner.mCalls;
}

TQContactManager::CallScope::~CallScope() {
    std::lock_guard<std::mutex> lock(mOwner.mCallsMutex);
    --mOwner.mCalls;
    mOwner.mCallsEnded.notify_all();
}

struct TQContactManager::RestReply {
    bool received = false;  // a 2xx answer; its body below
    std::string body;
};

namespace {

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// The member's value, or null when the object lacks it.
const rapidjson::Value* member(const rapidjson::Value& object, const std::string& name) {
    const auto it = object.FindMember(name.c_str());
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// The non-empty strings of the array, in order.
std::vector<std::string> namesOf(const rapidjson::Value& array) {
    std::vector<std::string> names;
    for (const rapidjson::Value& element : array.GetArray())
        if (element.IsString() && element.GetStringLength() > 0)
            names.emplace_back(element.GetString(), element.GetStringLength());
    return names;
}

// A copy taken under the list's lock.
std::vector<std::string> copyOf(const TQVector<std::string>& list) {
    TQVector<std::string> copy(list);
    return std::move(copy.getContainer());
}

}  // namespace

TQContactManager::TQContactManager(std::shared_ptr<TQManagerContext> context, TQChatManagerInterface* chatManager)
    : mContext(std::move(context)),
      mConfigManager(mContext->configPtr()),
      mDatabase(mContext->databasePtr()),
      mChatManager(chatManager),
      mSessionManager(mContext->sessionPtr()),
      mChatClient(&mSessionManager->getChatClient()),
      mTaskGuard(std::make_unique<TQCallbackObserverHandle>()) {
    mChatClient->addRosterEventHandler(this);
}

TQContactManager::~TQContactManager() {
    // A wait armed after this sees the flag and does not start.
    mClosing = true;
    mTracker.cancelAll();
    {
        std::unique_lock<std::mutex> lock(mCallsMutex);
        mCallsEnded.wait(lock, [this] { return mCalls == 0; });
    }
    // Once these return no handler call of the protocol client is under way.
    mChatClient->removeRosterEventHandler(this);
    mChatClient->removeSyncTrackHandler(this);
    std::unique_ptr<TQCallbackObserverHandle> guard;
    {
        std::lock_guard<std::mutex> lock(mGuardMutex);
        guard = std::move(mTaskGuard);
    }
    // Waits for an event being applied on the callback thread.
    guard.reset();
    mListeners.clear();
}

void TQContactManager::onLogout() {
    ++mSession;
    // Queued events of the ended session are silenced; one being applied on
    // another thread is waited for, so it cannot refill the lists below.
    auto fresh = std::make_unique<TQCallbackObserverHandle>();
    {
        std::lock_guard<std::mutex> lock(mGuardMutex);
        if (mTaskGuard) mTaskGuard.swap(fresh);
    }
    fresh.reset();
    mTracker.cancelAll();
    // Under each list's lock, so a refresh that checked the session before
    // the raise has finished its writes.
    synchronize(&mContacts, [this] {
        mContacts.clear();
        mContactsLoaded = false;
    });
    synchronize(&mBlacklist, [this] {
        mBlacklist.clear();
        mBlacklistLoaded = false;
    });
}

// ---- Listeners and posted tasks

void TQContactManager::registerContactListener(TQContactListener* listener) {
    if (mListeners.add(listener)) TQCoreLog::getInstance()->debug() << "registerContactListener";
}

void TQContactManager::removeContactListener(TQContactListener* listener) {
    if (mListeners.remove(listener)) TQCoreLog::getInstance()->debug() << "removeContactListener";
}

void TQContactManager::callListeners(const std::function<void(TQContactListener&)>& call) {
    mListeners.forEach("TQContactManager", call);
}

void TQContactManager::post(std::function<void()> task) {
    const std::shared_ptr<TQTaskQueue::TQTaskQueueThread> queue = mSessionManager->callbackQueue();
    if (!queue) return;
    std::shared_ptr<TQCallback> guarded;
    {
        std::lock_guard<std::mutex> lock(mGuardMutex);
        if (!mTaskGuard) return;
        guarded = std::make_shared<TQCallback>(
            *mTaskGuard,
            [task = std::move(task)] {
                task();
                return true;
            },
            nullptr, nullptr);
    }
    queue->addTask([guarded] {
        try {
            guarded->onSuccess();
        } catch (const std::exception& e) {
            TQCoreLog::getInstance()->error() << "TQContactManager: a roster event failed: " << e.what();
        }
    });
}

// ---- Login state

bool TQContactManager::checkLogin(TQError& error) {
    if (mSessionManager->isLoggedIn()) return mSessionManager->checkConnection(error);
    error.setErrorCode(TQError::USER_NOT_LOGIN, "");
    return false;
}

bool TQContactManager::userChanged(const char* what, std::uint64_t session, const std::string& user,
                                   TQError& error) {
    if (mSession.load() == session && mConfigManager->getLoginInfo().user == user) return false;
    TQCoreLog::getInstance()->error() << what << " but user changed: " << user;
    error.setErrorCode(TQError::USER_ILLEGAL_ARGUMENT, "");
    return true;
}

// ---- Reads from memory and the store

bool TQContactManager::refuseLoggedOut(TQError& error) {
    if (mSessionManager->isLoggedIn()) return false;
    error.setErrorCode(TQError::USER_NOT_LOGIN, "");
    return true;
}

std::vector<std::string> TQContactManager::loadList(TQVector<std::string>& list, std::atomic<bool>& loaded,
                                                    std::vector<std::string> (TQDatabase::*load)()) {
    std::vector<std::string> names;
    // The list is filled before it counts as loaded: no reader sees it empty.
    synchronize(&list, [&] {
        names = ((*mDatabase).*load)();
        list = names;
        loaded = true;
    });
    return names;
}

std::vector<std::string> TQContactManager::allContacts(TQError& error) {
    TQCoreLog::getInstance()->debug() << "allContacts()";
    if (refuseLoggedOut(error)) return {};
    return mContactsLoaded ? copyOf(mContacts) : getContactsFromDB(error);
}

std::vector<std::string> TQContactManager::blacklist(TQError& error) {
    TQCoreLog::getInstance()->debug() << "blacklist()";
    if (refuseLoggedOut(error)) return {};
    return mBlacklistLoaded ? copyOf(mBlacklist) : getBlackListFromDB(error);
}

std::vector<std::string> TQContactManager::getContactsFromDB(TQError& error) {
    TQCoreLog::getInstance()->debug() << "getContactsFromDB()";
    if (refuseLoggedOut(error)) return {};
    return loadList(mContacts, mContactsLoaded, &TQDatabase::loadContacts);
}

std::vector<std::string> TQContactManager::getBlackListFromDB(TQError& error) {
    TQCoreLog::getInstance()->debug() << "getBlackListFromDB()";
    if (refuseLoggedOut(error)) return {};
    return loadList(mBlacklist, mBlacklistLoaded, &TQDatabase::loadBlackList);
}

// ---- REST reads

TQContactManager::RestReply TQContactManager::fetchList(const std::string& what, const std::string& path,
                                                        TQError& error) {
    RestReply reply;
    std::string url = mConfigManager->restBaseUrl(true, false) + path;
    // One repeat in all, whatever asks for it.
    bool repeated = false;
    for (;;) {
        TQVector<std::string> headers;
        headers.push_back("Authorization:" + mConfigManager->getBearerToken(false));
        TQHttpRequest request(url, headers, TQMap<std::string, TQAttributeValue>(), kRestTimeoutSeconds);
        std::string body;
        const int status = request.perform(body);
        if (isSuccess(status)) {
            TQCoreLog::getInstance()->debug() << what << " response: " << body;
            reply.received = true;
            reply.body = std::move(body);
            return reply;
        }
        TQCoreLog::getInstance()->error() << what << " ret: " << status << " response: " << body;
        switch (status) {
            case 404:
                error.setErrorCode(TQError::USER_NOT_FOUND, "");
                return reply;
            case 401:
                if (repeated) {
                    error.setErrorCode(TQError::USER_AUTHENTICATION_FAILED, "");
                    return reply;
                }
                mConfigManager->getBearerToken(true);
                break;
            case TQHttpRequest::CONNECT_FAILED:
                error.setErrorCode(TQError::SERVER_NOT_REACHABLE, request.getErrorDescription());
                return reply;
            case TQHttpRequest::UNREACHABLE: {
                error.setErrorCode(TQError::SERVER_NOT_REACHABLE, request.getErrorDescription());
                if (repeated) return reply;
                const std::string next = mConfigManager->restBaseUrl(true, true);
                if (next.empty()) return reply;
                url = next + path;
                break;
            }
            case TQHttpRequest::TRY_AGAIN:
                error.setErrorCode(TQError::SERVER_NOT_REACHABLE, request.getErrorDescription());
                if (repeated) return reply;
                break;
            default:
                error.setErrorCode(TQError::SERVER_UNKNOWN_ERROR, request.getErrorDescription());
                return reply;
        }
        repeated = true;
    }
}

bool TQContactManager::readRoster(const std::string& body, const std::string& storedVersion,
                                  std::vector<std::string>& names, std::string& version, int& count,
                                  TQError& error) {
    rapidjson::Document document;
    const rapidjson::Value* data = nullptr;
    const rapidjson::Value* roster = nullptr;
    const rapidjson::Value* received = nullptr;
    // Nothing of another type than expected is read.
    if (parseJson(body, document) && document.IsObject()) data = member(document, KEY_DATA);
    if (data && data->IsObject()) {
        roster = member(*data, KEY_ROSTER);
        received = member(*data, KEY_VERSION);
    }
    if (!roster || !received || !received->IsString()) {
        error.setErrorCode(TQError::SERVER_UNKNOWN_ERROR, "");
        return false;
    }
    version.assign(received->GetString(), received->GetStringLength());
    // The same non-empty version: the roster is not read at all.
    if (version != storedVersion || version.empty()) {
        if (!roster->IsArray()) {
            error.setErrorCode(TQError::SERVER_UNKNOWN_ERROR, "");
            return false;
        }
        count = static_cast<int>(roster->Size());
        names = namesOf(*roster);
    }
    error.setErrorCode(TQError::NO_ERROR, "");
    return true;
}

bool TQContactManager::readBlackList(const std::string& body, std::vector<std::string>& names, TQError& error) {
    rapidjson::Document document;
    const rapidjson::Value* data = nullptr;
    if (parseJson(body, document) && document.IsObject()) data = member(document, KEY_DATA);
    if (!data || !data->IsArray()) {
        error.setErrorCode(TQError::SERVER_UNKNOWN_ERROR, "");
        return false;
    }
    error.setErrorCode(TQError::NO_ERROR, "");
    names = namesOf(*data);
    return true;
}

std::vector<std::string> TQContactManager::getContactsFromServer(TQError& error) {
    CallScope scope(*this);
    TQCoreLog::getInstance()->debug() << "getContactsFromServer()";
    error.setErrorCode(TQError::NO_ERROR, "");
    const std::uint64_t session = mSession.load();
    if (!checkLogin(error)) return {};
    const std::string storedVersion = mDatabase->loadRosterVersion();
    const std::string user = mConfigManager->getLoginInfo().user;
    const std::string path = "/users/" + urlEncode(user) + "/rosters/?version=" + urlEncode(storedVersion);

    TQStopwatch stopwatch;
    stopwatch.start();
    const RestReply reply = fetchList("getContactsFromServer", path, error);
    const auto changed = [&] { return userChanged("getContactsFromServer", session, user, error); };
    if (changed()) return {};
    std::vector<std::string> result;
    std::string version;
    int count = 0;
    if (reply.received) readRoster(reply.body, storedVersion, result, version, count, error);
    stopwatch.stop();
    TQCollector::collectRetrieveContactsTime(stopwatch, count);
    if (error.mErrorCode != TQError::NO_ERROR) return {};

    const bool newVersion = version != storedVersion;
    if (result.empty() && !newVersion) return allContacts(error);
    bool stale = false;
    // The table, the list and the version in one step under the list's lock,
    // which logout takes too: checked here, the user cannot change before
    // the writes end.
    synchronize(&mContacts, [&] {
        if ((stale = changed())) return;
        // The version follows the table, so a failed replace is fetched again.
        if (mDatabase->replaceContacts(result) && newVersion) mDatabase->saveRosterVersion(version);
        mContacts = result;
        mContactsLoaded = true;
    });
    if (stale) return {};
    return result;
}

std::vector<std::string> TQContactManager::getBlackListFromServer(TQError& error) {
    CallScope scope(*this);
    TQCoreLog::getInstance()->debug() << "getBlackListFromServer()";
    error.setErrorCode(TQError::NO_ERROR, "");
    const std::uint64_t session = mSession.load();
    if (!checkLogin(error)) return {};
    const std::string user = mConfigManager->getLoginInfo().user;
    const RestReply reply = fetchList("getBlackListFromServer", "/users/" + urlEncode(user) + "/blocks/users", error);
    // A list read for one user never lands in another's.
    const auto changed = [&] { return userChanged("getBlackListFromServer", session, user, error); };
    if (changed() || !reply.received) return {};

    std::vector<std::string> names;
    if (!readBlackList(reply.body, names, error)) return {};
    const std::vector<std::string> result = std::move(names);
    bool stale = false;
    synchronize(&mBlacklist, [&] {
        if ((stale = changed())) return;
        mDatabase->replaceBlackList(result);
        mBlacklist = result;
        mBlacklistLoaded = true;
    });
    if (stale) return {};
    return result;
}

}  // namespace quorlin

// The contact manager's structure and its reading side: listeners, the
// in-memory lists, the store and the REST reads of the roster and the
// blacklist.
#include "social/TQContactManager.h"

#include <algorithm>
#include <utility>

#include "client/http/TQRestCall.h"
#include "foundation/TQCollector.h"
#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQJson.h"
#include "social/TQListingFailure.h"

namespace quorlin {

struct TQContactManager::RestReply {
    bool received = false;  // a 2xx answer; its body below
    std::string body;
};

namespace {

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

TQContactManager::TQContactManager(std::shared_ptr<TQManagerContext> context, TQConversationRemover* conversations)
    : mContext(std::move(context)),
      mConfigManager(mContext->configPtr()),
      mDatabase(mContext->databasePtr()),
      mConversations(conversations),
      mSessionManager(mContext->sessionPtr()),
      mChatClient(&mSessionManager->connection().getChatClient()) {
    mChatClient->addRosterEventHandler(this);
}

TQContactManager::~TQContactManager() {
    // The teardown ended the login (and with it the waits) and closed the
    // context before this: no posted event runs and no call is under way.
    mTracker.cancelAll();
    // Once these return no handler call of the protocol client is under way.
    mChatClient->removeRosterEventHandler(this);
    mChatClient->removeSyncTrackHandler(this);
    mListeners.clear();
}

void TQContactManager::onLoginEnding() {
    // The login has ended: a change arming after this sees it and does not
    // wait.
    mTracker.cancelAll();
}

void TQContactManager::onLogout() {
    // Every fill of the ended login ran inside one of its scopes, which
    // have all closed by now.
    synchronize(&mContacts, [this] {
        mContacts.clear();
        mContactsLoaded = false;
    });
    synchronize(&mBlacklist, [this] {
        mBlacklist.clear();
        mBlacklistLoaded = false;
    });
}

// ---- Listeners

void TQContactManager::registerContactListener(TQContactListener* listener) {
    if (mListeners.add(listener)) TQCoreLog::getInstance()->debug() << "registerContactListener";
}

void TQContactManager::removeContactListener(TQContactListener* listener) {
    if (mListeners.remove(listener)) TQCoreLog::getInstance()->debug() << "removeContactListener";
}

void TQContactManager::callListeners(const std::function<void(TQContactListener&)>& call) {
    mListeners.forEach("TQContactManager", call);
}

// ---- Login state

bool TQContactManager::checkLogin(const TQLoginRef& login, TQError& error) {
    if (!mContext->admits(login, error) || !mContext->connection().checkConnection(error)) return false;
    // The connection may have been waited for while the login ended.
    if (login->isCurrent()) return true;
    error.setErrorCode(TQError::USER_NOT_LOGIN, "");
    return false;
}

bool TQContactManager::userChanged(const char* what, const TQLoginRef& login, const std::string& user,
                                   TQError& error) {
    if (login->isCurrent()) return false;
    TQCoreLog::getInstance()->error() << what << " but user changed: " << user;
    error.setErrorCode(TQError::USER_NOT_LOGIN, "");
    return true;
}

// ---- Reads from memory and the store

std::vector<std::string> TQContactManager::loadList(const TQLoginRef& login, TQVector<std::string>& list,
                                                    std::atomic<bool>& loaded,
                                                    std::vector<std::string> (TQDatabase::*load)(),
                                                    TQError& error) {
    std::vector<std::string> names;
    bool filled = false;
    // Read and filled in one step under the list's lock, so a refresh from
    // the server is never overwritten by an older read; the list is filled
    // before it counts as loaded, so no reader sees it empty. The read
    // itself may end after the login did (the store may be the next
    // user's by then): only the fill needs the login.
    synchronize(&list, [&] {
        names = ((*mDatabase).*load)();
        const TQLogin::Scope scope(login);
        if (!scope) return;
        list = names;
        loaded = true;
        filled = true;
    });
    if (filled) return names;
    error.setErrorCode(TQError::USER_NOT_LOGIN, "");
    return {};
}

std::vector<std::string> TQContactManager::copyFor(const TQLoginRef& login, const TQVector<std::string>& list,
                                                   TQError& error) {
    std::vector<std::string> names = copyOf(list);
    // A login never becomes current again: current after the copy, the copy
    // was taken while the list held this login's names.
    if (login->isCurrent()) return names;
    error.setErrorCode(TQError::USER_NOT_LOGIN, "");
    return {};
}

std::vector<std::string> TQContactManager::contactsFromDB(const TQLoginRef& login, TQError& error) {
    TQCoreLog::getInstance()->debug() << "getContactsFromDB()";
    if (!mContext->admits(login, error)) return {};
    return loadList(login, mContacts, mContactsLoaded, &TQDatabase::loadContacts, error);
}

std::vector<std::string> TQContactManager::blackListFromDB(const TQLoginRef& login, TQError& error) {
    TQCoreLog::getInstance()->debug() << "getBlackListFromDB()";
    if (!mContext->admits(login, error)) return {};
    return loadList(login, mBlacklist, mBlacklistLoaded, &TQDatabase::loadBlackList, error);
}

std::vector<std::string> TQContactManager::allContactsOf(const TQLoginRef& login, TQError& error) {
    TQCoreLog::getInstance()->debug() << "allContacts()";
    if (!mContext->admits(login, error)) return {};
    return mContactsLoaded ? copyFor(login, mContacts, error) : contactsFromDB(login, error);
}

std::vector<std::string> TQContactManager::blacklistOf(const TQLoginRef& login, TQError& error) {
    TQCoreLog::getInstance()->debug() << "blacklist()";
    if (!mContext->admits(login, error)) return {};
    return mBlacklistLoaded ? copyFor(login, mBlacklist, error) : blackListFromDB(login, error);
}

// Each read takes its login before its first line is written: from then on
// it belongs to that login.

std::vector<std::string> TQContactManager::allContacts(TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    return allContactsOf(mContext->login(), error);
}

std::vector<std::string> TQContactManager::blacklist(TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    return blacklistOf(mContext->login(), error);
}

std::vector<std::string> TQContactManager::getContactsFromDB(TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    return contactsFromDB(mContext->login(), error);
}

std::vector<std::string> TQContactManager::getBlackListFromDB(TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    return blackListFromDB(mContext->login(), error);
}

// ---- REST reads

TQContactManager::RestReply TQContactManager::fetchList(const TQLoginRef& login, const std::string& what,
                                                        TQRestCall& call, TQError& error) {
    RestReply reply;
    // A read of an ended login is not waited out.
    call.belongsTo(login).onFailedAttempt([&what](const TQRestCall::Reply& failed) {
        TQCoreLog::getInstance()->error() << what << " ret: " << failed.status << " response: " << failed.body;
    });
    TQRestCall::Reply answer = call.run();
    if (answer.ok()) {
        TQCoreLog::getInstance()->debug() << what << " response: " << answer.body;
        reply.received = true;
        reply.body = std::move(answer.body);
        return reply;
    }
    setListingFailure(answer, error);
    return reply;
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
    const TQCallGuard::Call call(mContext->calls());
    const TQLoginRef login = mContext->login();
    TQCoreLog::getInstance()->debug() << "getContactsFromServer()";
    error.setErrorCode(TQError::NO_ERROR, "");
    if (!checkLogin(login, error)) return {};
    const std::string storedVersion = mDatabase->loadRosterVersion();
    const std::string user = mConfigManager->getLoginInfo().user;
    // The roster's address ends with "/".
    TQRestCall read(*mConfigManager, "GET", {"users", user, "rosters", ""});
    read.query("version", storedVersion);

    TQStopwatch stopwatch;
    stopwatch.start();
    const RestReply reply = fetchList(login, "getContactsFromServer", read, error);
    if (userChanged("getContactsFromServer", login, user, error)) return {};
    std::vector<std::string> result;
    std::string version;
    int count = 0;
    if (reply.received) readRoster(reply.body, storedVersion, result, version, count, error);
    stopwatch.stop();
    TQCollector::collectRetrieveContactsTime(stopwatch, count);
    if (error.mErrorCode != TQError::NO_ERROR) return {};

    const bool newVersion = version != storedVersion;
    if (result.empty() && !newVersion) return allContactsOf(login, error);
    {
        // The table, the list and the version in one step under the list's
        // lock, and only while the login is current: the logout waits for
        // the step before it forgets the list and closes the store.
        const TQLogin::Scope scope(login);
        if (scope) {
            synchronize(&mContacts, [&] {
                // The version follows the table, so a failed replace is
                // fetched again.
                if (mDatabase->replaceContacts(result) && newVersion) mDatabase->saveRosterVersion(version);
                mContacts = result;
                mContactsLoaded = true;
            });
            return result;
        }
    }
    userChanged("getContactsFromServer", login, user, error);
    return {};
}

std::vector<std::string> TQContactManager::getBlackListFromServer(TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    const TQLoginRef login = mContext->login();
    TQCoreLog::getInstance()->debug() << "getBlackListFromServer()";
    error.setErrorCode(TQError::NO_ERROR, "");
    if (!checkLogin(login, error)) return {};
    const std::string user = mConfigManager->getLoginInfo().user;
    TQRestCall read(*mConfigManager, "GET", {"users", user, "blocks", "users"});
    const RestReply reply = fetchList(login, "getBlackListFromServer", read, error);
    // A list read for one login never lands in another's.
    if (userChanged("getBlackListFromServer", login, user, error) || !reply.received) return {};

    std::vector<std::string> names;
    if (!readBlackList(reply.body, names, error)) return {};
    {
        const TQLogin::Scope scope(login);
        if (scope) {
            synchronize(&mBlacklist, [&] {
                mDatabase->replaceBlackList(names);
                mBlacklist = names;
                mBlacklistLoaded = true;
            });
            return names;
        }
    }
    userChanged("getBlackListFromServer", login, user, error);
    return {};
}

}  // namespace quorlin

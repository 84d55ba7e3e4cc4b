// The contact manager's writing side: roster requests over the sync
// connection with their waits, and the roster events the service pushes.
#include <algorithm>
#include <limits>
#include <utility>

#include "TQChatConfigs.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQTimeScale.h"
#include "protocol/ChatClient.h"
#include "protocol/RosterNodes.h"
#include "social/TQContactManager.h"

namespace quorlin {

namespace {

constexpr int kAdd = protocol::RosterBody::ADD;
constexpr int kRemove = protocol::RosterBody::REMOVE;
constexpr int kAccept = protocol::RosterBody::ACCEPT;
constexpr int kDecline = protocol::RosterBody::DECLINE;
constexpr int kBan = protocol::RosterBody::BAN;
constexpr int kAllow = protocol::RosterBody::ALLOW;
constexpr int kRemoteAccept = protocol::RosterBody::REMOTE_ACCEPT;
constexpr int kRemoteDecline = protocol::RosterBody::REMOTE_DECLINE;

// Invitations and refusals are confirmed by the acknowledgement of their
// own item: each request waits on a key of its own, and the context its item
// is tracked with (which the acknowledgement comes back with, found by the
// item's id) names that key. The other changes are confirmed by a pushed
// event, which names no request: their callers wait on their kind.
bool confirmedByAcknowledgement(int operation) { return operation == kAdd || operation == kDecline; }

// A context is the operation plus kKinds times the request's number; the
// numbers run through kRequestNumbers before they come round again.
constexpr int kKinds = 16;
constexpr int kRequestNumbers = std::numeric_limits<int>::max() / kKinds;

// Whether an event changes the store or the lists. Invitations, refusals,
// DECLINE echoes, reads and unknown operations do not: they are only told,
// or only logged.
bool changesState(int operation) {
    return operation == kRemove || operation == kAccept || operation == kBan || operation == kAllow ||
           operation == kRemoteAccept;
}

}  // namespace

// ---- Requests

std::vector<protocol::JID> TQContactManager::targetsOf(const std::vector<std::string>& userNames) {
    const std::string appKey = mConfigManager->getAppKey();
    std::vector<protocol::JID> targets;
    targets.reserve(userNames.size());
    for (const std::string& name : userNames) targets.emplace_back(name, appKey, "", "");
    return targets;
}

std::string TQContactManager::waitKey(int context) {
    const int operation = context % kKinds;
    const int request = context / kKinds;
    return request == 0 ? std::to_string(operation) : std::to_string(operation) + "#" + std::to_string(request);
}

int TQContactManager::nextContext(int operation) {
    if (!confirmedByAcknowledgement(operation)) return operation;
    const int request = static_cast<int>(mLastRequest.fetch_add(1) % static_cast<unsigned>(kRequestNumbers)) + 1;
    return operation + kKinds * request;
}

void TQContactManager::sendAndWait(const TQLoginRef& login, int operation, const std::vector<std::string>& userNames,
                                   const std::string& reason, bool biDirection, TQError& error) {
    const std::vector<protocol::JID> targets = targetsOf(userNames);
    const int context = nextContext(operation);
    // Armed before the request leaves, so an instant confirmation is kept.
    TQSemaphoreTracker::Ticket ticket = mTracker.expect(waitKey(context));
    {
        // Sent only while the login is current: nothing of an ended login
        // goes out on the next one's connection. A login ends before its
        // waits are ended, so an arm set after that is taken back here
        // instead of waiting out the whole time.
        const TQLogin::Scope scope(login);
        if (!scope) {
            ticket.forget();
            error.setErrorCode(TQError::SERVER_TIMEOUT, "");
            return;
        }
        mChatClient->sendRoster(targets, operation, reason, this, context, biDirection, true);
    }
    int result = 0;
    if (ticket.wait(result, static_cast<int>(scaledMs(kRosterTimeoutMs))) != TQSemaphoreTracker::TQSemaphore::NOTIFIED)
        error.setErrorCode(TQError::SERVER_TIMEOUT, "");
}

void TQContactManager::inviteContact(const std::string& userName, const std::string& reason, TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    const TQLoginRef login = mContext->login();
    TQCoreLog::getInstance()->debug() << "inviteContact(): " << userName;
    if (userName.empty()) {
        error.setErrorCode(TQError::INVALID_USER_NAME, "");
        return;
    }
    if (!checkLogin(login, error)) return;
    if (userName == mConfigManager->getLoginInfo().user) {
        error.setErrorCode(TQError::INVALID_USER_NAME, "");
        return;
    }
    sendAndWait(login, kAdd, {userName}, reason, false, error);
}

void TQContactManager::change(const char* what, int operation, const std::string& userName, bool skipEmpty,
                              bool biDirection, TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    const TQLoginRef login = mContext->login();
    TQCoreLog::getInstance()->debug() << what << userName;
    if (skipEmpty && userName.empty()) return;
    if (!checkLogin(login, error)) return;
    sendAndWait(login, operation, {userName}, "", biDirection, error);
}

void TQContactManager::deleteContact(const std::string& userName, TQError& error) {
    change("deleteContact(): ", kRemove, userName, true, false, error);
}

void TQContactManager::acceptInvitation(const std::string& userName, TQError& error) {
    change("acceptInvitation(): ", kAccept, userName, true, false, error);
}

void TQContactManager::declineInvitation(const std::string& userName, TQError& error) {
    change("declineInvitation(): ", kDecline, userName, true, false, error);
}

void TQContactManager::saveBlackList(const std::vector<std::string>& userNames, TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    const TQLoginRef login = mContext->login();
    TQCoreLog::getInstance()->debug() << "saveBlackList()";
    if (!checkLogin(login, error)) return;
    // Every entry is a target, empty ones too; an empty list sends none.
    sendAndWait(login, kBan, userNames, "", false, error);
}

void TQContactManager::addToBlackList(std::string userName, bool bothDirections, TQError& error) {
    change("addToBlackList(): ", kBan, userName, false, bothDirections, error);
}

void TQContactManager::removeFromBlackList(std::string userName, TQError& error) {
    change("removeFromBlackList(): ", kAllow, userName, false, false, error);
}

void TQContactManager::autoAcceptInvitation(const std::string& userName) {
    TQCoreLog::getInstance()->debug() << "autoAcceptInvitation(): " << userName;
    if (userName.empty()) return;
    mChatClient->sendRoster(targetsOf({userName}), kAccept, "", this, kAccept, false, true);
}

// ---- Confirmations

void TQContactManager::release(int operation) {
    const std::string key = waitKey(operation);
    // Each notify answers one arm: every caller of the key is released.
    while (mTracker.notify(key)) {
    }
}

void TQContactManager::handleTrack(const protocol::SyncDL& response, int context) {
    // A status without a code reads -1: no success either.
    const protocol::Status* status = response.status();
    if (status && status->errorCode() != 0) return;
    // An acknowledgement read for an ended login confirms nothing of the
    // next one.
    if (!mContext->connection().connectionLogin()) return;
    // The request this acknowledgement answers, and only it; one that no
    // longer waits is gone from the tracker and nothing is released.
    if (context >= 0 && confirmedByAcknowledgement(context % kKinds)) mTracker.notify(waitKey(context));
}

void TQContactManager::handleRosterEvent(int operation, const protocol::JID& from, std::string reason,
                                         std::string version) {
    // Roster events concern users of this application only.
    const std::string appKey = mConfigManager->getAppKey();
    if (!from.appKey().empty() && from.appKey() != appKey) {
        TQCoreLog::getInstance()->warn() << "handleRosterEvent: " << operation << " from another application ("
                                         << from.appKey() << "), dropped";
        return;
    }
    // The event belongs to the login of the connection it was read on, and
    // is applied only while that login may still be told.
    const TQLoginRef login = mContext->connection().connectionLogin();
    if (!login) {
        TQCoreLog::getInstance()->warn() << "handleRosterEvent: " << operation << " after its login ended, dropped";
        return;
    }
    mContext->post(login, [this, login, operation, from, reason = std::move(reason), version = std::move(version)] {
        doHandleRosterEvent(login, operation, from, reason, version);
    });
}

void TQContactManager::appendOnce(TQVector<std::string>& list, const std::string& userName) {
    // A repeated event names a user listed already: the table keeps one row,
    // and so does the list.
    synchronize(&list, [&] {
        auto& names = list.getContainer();
        if (std::find(names.begin(), names.end(), userName) == names.end()) names.push_back(userName);
    });
}

void TQContactManager::eraseAll(TQVector<std::string>& list, const std::string& userName) {
    synchronize(&list, [&] {
        auto& names = list.getContainer();
        names.erase(std::remove(names.begin(), names.end(), userName), names.end());
    });
}

void TQContactManager::applyRosterEvent(int operation, const std::string& userName, const std::string& version) {
    switch (operation) {
        case kRemove:
            // The conversation and its messages go before the contact.
            if (mConversations) mConversations->removeConversation(userName, true);
            mDatabase->deleteContact(userName);
            eraseAll(mContacts, userName);
            release(kRemove);
            break;
        case kAccept:
            mDatabase->saveContact(userName);
            appendOnce(mContacts, userName);
            mDatabase->saveRosterVersion(version);
            release(kAccept);
            break;
        case kBan:
            mDatabase->addToBlackList(userName);
            appendOnce(mBlacklist, userName);
            release(kBan);
            break;
        case kAllow:
            mDatabase->removeFromBlackList(userName);
            eraseAll(mBlacklist, userName);
            release(kAllow);
            break;
        case kRemoteAccept:
            mDatabase->saveContact(userName);
            appendOnce(mContacts, userName);
            mDatabase->saveRosterVersion(version);
            break;
        default:
            break;
    }
}

void TQContactManager::doHandleRosterEvent(const TQLoginRef& login, int operation, const protocol::JID& from,
                                           const std::string& reason, const std::string& version) {
    TQCoreLog::getInstance()->warn() << "doHandleRosterEvent: " << operation << " from user: " << from.name()
                                     << " ver: " << version;
    const std::string user = from.name();
    const std::shared_ptr<TQChatConfigs> configs = mConfigManager->getChatConfigs();
    const bool autoAccept = operation == kAdd && configs && configs->getAutoAcceptFriend();
    if (autoAccept || changesState(operation)) {
        // The store, the lists and the waits change, and an automatic
        // acceptance goes out, only while the login is current; the logout
        // waits for this step before it forgets the lists and closes the
        // store. No listener is called inside it.
        const TQLogin::Scope scope(login);
        if (!scope) {
            // Not applied, so not told either.
            TQCoreLog::getInstance()->warn() << "doHandleRosterEvent: " << operation
                                             << " after its login ended, dropped";
            return;
        }
        if (autoAccept) {
            autoAcceptInvitation(user);
            return;
        }
        applyRosterEvent(operation, user, version);
    }
    // Invitations and refusals change nothing: they are told like any
    // notice of the login.
    if (!mContext->isTold(login)) return;
    switch (operation) {
        case kAdd:
            callListeners([&](TQContactListener& l) { l.onContactInvited(user, reason); });
            break;
        case kRemove:
            callListeners([&](TQContactListener& l) { l.onContactDeleted(user); });
            break;
        case kAccept:
            callListeners([&](TQContactListener& l) { l.onContactAdded(user); });
            break;
        case kRemoteAccept:
            callListeners([&](TQContactListener& l) { l.onContactAgreed(user); });
            callListeners([&](TQContactListener& l) { l.onContactAdded(user); });
            break;
        case kRemoteDecline:
            callListeners([&](TQContactListener& l) { l.onContactRefused(user); });
            break;
        default:
            break;
    }
}

}  // namespace quorlin

// The contact manager's writing side: roster requests over the sync
// connection with their waits, and the roster events the service pushes.
#include <algorithm>
#include <utility>

#include "TQChatConfigs.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQTimeScale.h"
#include "protocol/ChatClient.h"
#include "rosterbody.pb.h"
#include "social/TQContactManager.h"

namespace quorlin {

namespace {

constexpr int kAdd = pb::RosterBody::ADD;
constexpr int kRemove = pb::RosterBody::REMOVE;
constexpr int kAccept = pb::RosterBody::ACCEPT;
constexpr int kDecline = pb::RosterBody::DECLINE;
constexpr int kBan = pb::RosterBody::BAN;
constexpr int kAllow = pb::RosterBody::ALLOW;
constexpr int kRemoteAccept = pb::RosterBody::REMOTE_ACCEPT;
constexpr int kRemoteDecline = pb::RosterBody::REMOTE_DECLINE;

}  // namespace

// ---- Requests

std::vector<protocol::JID> TQContactManager::targetsOf(const std::vector<std::string>& userNames) {
    const std::string appKey = mConfigManager->getAppKey();
    std::vector<protocol::JID> targets;
    targets.reserve(userNames.size());
    for (const std::string& name : userNames) targets.emplace_back(name, appKey, "", "");
    return targets;
}

void TQContactManager::sendAndWait(int operation, const std::vector<std::string>& userNames,
                                   const std::string& reason, bool biDirection, std::uint64_t session,
                                   TQError& error) {
    const std::vector<protocol::JID> targets = targetsOf(userNames);
    // Armed before the request leaves, so an instant confirmation is kept.
    TQSemaphoreTracker::Ticket ticket = mTracker.expect(std::to_string(operation));
    // Logout and destruction raise these before they end the waits: an arm
    // set after that must not wait out the whole time.
    if (mClosing || mSession.load() != session) {
        ticket.forget();
        error.setErrorCode(TQError::SERVER_TIMEOUT, "");
        return;
    }
    mChatClient->sendRoster(targets, operation, reason, this, operation, biDirection, true);
    int result = 0;
    if (ticket.wait(result, static_cast<int>(scaledMs(kRosterTimeoutMs))) != TQSemaphoreTracker::TQSemaphore::NOTIFIED)
        error.setErrorCode(TQError::SERVER_TIMEOUT, "");
}

void TQContactManager::inviteContact(const std::string& userName, const std::string& reason, TQError& error) {
    CallScope scope(*this);
    TQCoreLog::getInstance()->debug() << "inviteContact(): " << userName;
    if (userName.empty()) {
        error.setErrorCode(TQError::INVALID_USER_NAME, "");
        return;
    }
    const std::uint64_t session = mSession.load();
    if (!checkLogin(error)) return;
    if (userName == mConfigManager->getLoginInfo().user) {
        error.setErrorCode(TQError::INVALID_USER_NAME, "");
        return;
    }
    sendAndWait(kAdd, {userName}, reason, false, session, error);
}

void TQContactManager::change(const char* what, int operation, const std::string& userName, bool skipEmpty,
                              bool biDirection, TQError& error) {
    CallScope scope(*this);
    TQCoreLog::getInstance()->debug() << what << userName;
    if (skipEmpty && userName.empty()) return;
    const std::uint64_t session = mSession.load();
    if (!checkLogin(error)) return;
    sendAndWait(operation, {userName}, "", biDirection, session, error);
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
    CallScope scope(*this);
    TQCoreLog::getInstance()->debug() << "saveBlackList()";
    const std::uint64_t session = mSession.load();
    if (!checkLogin(error)) return;
    // Every entry is a target, empty ones too; an empty list sends none.
    sendAndWait(kBan, userNames, "", false, session, error);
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
    const std::string key = std::to_string(operation);
    // Each notify answers one arm: every caller of the kind is released.
    while (mTracker.notify(key)) {
    }
}

void TQContactManager::handleTrack(const protocol::SyncDL& response, int context) {
    // A status without a code reads -1: no success either.
    const protocol::Status* status = response.status();
    if (status && status->errorCode() != 0) return;
    if (context == kAdd || context == kDecline) release(context);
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
    post([this, operation, from, reason = std::move(reason), version = std::move(version)] {
        doHandleRosterEvent(operation, from, reason, version);
    });
}

void TQContactManager::eraseAll(TQVector<std::string>& list, const std::string& userName) {
    synchronize(&list, [&] {
        auto& names = list.getContainer();
        names.erase(std::remove(names.begin(), names.end(), userName), names.end());
    });
}

void TQContactManager::doHandleRosterEvent(int operation, const protocol::JID& from, const std::string& reason,
                                           const std::string& version) {
    TQCoreLog::getInstance()->warn() << "doHandleRosterEvent: " << operation << " from user: " << from.name()
                                     << " ver: " << version;
    const std::string user = from.name();
    switch (operation) {
        case kAdd: {
            const std::shared_ptr<TQChatConfigs> configs = mConfigManager->getChatConfigs();
            if (configs && configs->getAutoAcceptFriend()) {
                autoAcceptInvitation(user);
            } else {
                callListeners([&](TQContactListener& l) { l.onContactInvited(user, reason); });
            }
            break;
        }
        case kRemove:
            // The conversation and its messages go before the contact.
            if (mChatManager) mChatManager->removeConversation(user, true);
            mDatabase->deleteContact(user);
            eraseAll(mContacts, user);
            release(kRemove);
            callListeners([&](TQContactListener& l) { l.onContactDeleted(user); });
            break;
        case kAccept:
            mDatabase->saveContact(user);
            mContacts.push_back(user);
            mDatabase->saveRosterVersion(version);
            release(kAccept);
            callListeners([&](TQContactListener& l) { l.onContactAdded(user); });
            break;
        case kBan:
            mDatabase->addToBlackList(user);
            mBlacklist.push_back(user);
            release(kBan);
            break;
        case kAllow:
            mDatabase->removeFromBlackList(user);
            eraseAll(mBlacklist, user);
            release(kAllow);
            break;
        case kRemoteAccept:
            mDatabase->saveContact(user);
            mContacts.push_back(user);
            mDatabase->saveRosterVersion(version);
            callListeners([&](TQContactListener& l) { l.onContactAgreed(user); });
            callListeners([&](TQContactListener& l) { l.onContactAdded(user); });
            break;
        case kRemoteDecline:
            callListeners([&](TQContactListener& l) { l.onContactRefused(user); });
            break;
        default:
            // DECLINE echoes, reads and unknown operations: logged only.
            break;
    }
}

}  // namespace quorlin

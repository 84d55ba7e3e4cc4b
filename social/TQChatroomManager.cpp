// The chat-room manager's structure: listeners, posted tasks, the room
// object cache, the REST listing and the details read.
#include "social/TQChatroomManager.h"

#include <set>
#include <string>
#include <utility>

#include "client/http/TQRestCall.h"
#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQLiveObjects.h"
#include "foundation/TQUtils.h"
#include "protocol/ChatClient.h"
#include "social/TQGroupService.h"
#include "store/TQChatroomPrivate.h"

namespace quorlin {

namespace {

// The string member of a reply element, or null.
const rapidjson::Value* stringMember(const rapidjson::Value& element, const std::string& key) {
    const auto it = element.FindMember(key.c_str());
    if (it == element.MemberEnd() || !it->value.IsString()) return nullptr;
    return &it->value;
}

std::string textOf(const rapidjson::Value& value) { return std::string(value.GetString(), value.GetStringLength()); }

}  // namespace

TQChatroomManager::TQChatroomManager(std::shared_ptr<TQManagerContext> context,
                                     TQConversationRemover* conversations)
    : mContext(std::move(context)),
      mConfigManager(mContext->configPtr()),
      mSessionManager(mContext->sessionPtr()),
      mChatClient(mSessionManager ? &mSessionManager->connection().getChatClient() : nullptr),
      mDatabase(mContext->databasePtr()),
      mConversations(conversations),
      mChatDomain(mConfigManager->getChatDomain()),
      mGroupDomain(mConfigManager->getGroupDomain()),
      mListeners(std::make_shared<Listeners>()),
      mTaskQueue(std::make_shared<TQTaskQueue::TQTaskQueueThread>("ChatroomTaskQueue")) {
    if (mChatClient) mChatClient->addMucEventHandler(this);
}

TQChatroomManager::~TQChatroomManager() {
    // A join or leave on the worker waits for the service: end it (a room
    // detached sends nothing more), so that the worker stops before anything
    // it uses goes.
    mClosing = true;
    detachBusyChatrooms();
    mTaskQueue.reset();
    if (mChatClient) mChatClient->removeMucEventHandler(this);
    clearListeners();
    // Rooms the application still holds keep no MUC of this session.
    for (const auto& [id, weak] : mAllChatrooms.snapshot())
        if (const std::shared_ptr<TQChatroom> room = weak.lock())
            TQGroupService::teardownMucOf(TQChatroomPrivate::of(*room));
}

void TQChatroomManager::setJoinedChatroomsCallback(JoinedChatroomsCallback callback) {
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mJoinedChatroomsCallback = std::move(callback);
}

// ---- Listeners and posted tasks

void TQChatroomManager::addListener(TQChatroomManagerListener* listener) { mListeners->add(listener); }

void TQChatroomManager::removeListener(TQChatroomManagerListener* listener) { mListeners->remove(listener); }

void TQChatroomManager::clearListeners() { mListeners->clear(); }

void TQChatroomManager::postToListeners(const TQLoginRef& login,
                                        std::function<void(TQChatroomManagerListener&)> call) {
    mContext->post(login, [listeners = mListeners, call = std::move(call)] {
        listeners->forEach("TQChatroomManager", call);
    });
}

void TQChatroomManager::tellJoinedChatrooms(const TQLoginRef& login) {
    // The joined rooms of a later login are that login's to tell.
    if (!TQLogin::isCurrent(login)) return;
    {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        mTellAgain = true;
        // Two threads telling side by side could hand over their lists in
        // the wrong order: the one telling now tells this change after its call.
        if (mTelling) return;
        mTelling = true;
    }
    for (;;) {
        JoinedChatroomsCallback callback;
        {
            std::lock_guard<std::mutex> lock(mCallbackMutex);
            if (!mTellAgain) {
                mTelling = false;
                return;
            }
            mTellAgain = false;
            callback = mJoinedChatroomsCallback;
        }
        // Read after the flag is cleared: a change made since raises it again.
        std::vector<std::shared_ptr<TQChatroom>> rooms;
        for (const auto& [id, room] : mJoinedChatrooms.snapshot()) rooms.push_back(room);
        if (!callback) continue;
        try {
            callback(rooms);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mCallbackMutex);
            mTelling = false;
            throw;
        }
    }
}

TQLoginRef TQChatroomManager::begin(const std::optional<std::string>& chatroomId, bool needsNetwork,
                                    TQError& error) {
    TQLoginRef login = mContext->loginForCall(error);
    if (!login) return nullptr;
    int code = TQError::NO_ERROR;
    if (needsNetwork && mContext->connection().getNetState() <= 0)
        code = TQError::SERVER_NOT_REACHABLE;
    else if (chatroomId && chatroomId->empty())
        code = TQError::CHATROOM_INVALID_ID;
    if (code == TQError::NO_ERROR) return login;
    error.setErrorCode(code, "");
    return nullptr;
}

// ---- The room objects

std::shared_ptr<TQChatroom> TQChatroomManager::lookup(RoomMap& map, const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(map.getMutex());
    const auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
}

std::shared_ptr<TQChatroom> TQChatroomManager::chatroomWithId(const std::string& chatroomId) {
    return liveObject(mAllChatrooms, chatroomId, TQChatroomPrivate::makeChatroom, &mAllChatroomsSwept);
}

std::shared_ptr<TQChatroom> TQChatroomManager::joinedChatroomById(const std::string& chatroomId) {
    return lookup(mJoinedChatrooms, chatroomId);
}

// ---- The listing

namespace {

// The room a listing element names: its "id", else its "groupid"; "" for
// none.
std::string roomIdOf(const rapidjson::Value& element) {
    if (!element.IsObject()) return std::string();
    const rapidjson::Value* id = stringMember(element, KEY_ID);
    if (!id) id = stringMember(element, KEY_GROUPID);
    return id ? textOf(*id) : std::string();
}

// One element of a listing reply; null when it names no room.
std::shared_ptr<TQChatroom> roomFromListing(const rapidjson::Value& element, const std::string& appKey,
                                            const TQChatroomManager::ChatroomFactory& chatroomWithId) {
    const std::string id = roomIdOf(element);
    if (id.empty()) return nullptr;
    std::shared_ptr<TQChatroom> room = chatroomWithId(id);
    const rapidjson::Value* name = stringMember(element, KEY_NAME);
    if (!name) name = stringMember(element, KEY_GROUPNAME);
    const rapidjson::Value* owner = stringMember(element, KEY_OWNER);
    // The listing names the owner by JID text.
    const std::string ownerName = owner ? getUserNameFromJid(textOf(*owner), appKey) : "";
    const TQGroupPrivate::Locked fields = TQChatroomPrivate::of(*room).locked();
    if (name) fields->subject = textOf(*name);
    if (owner) fields->owner = ownerName;
    return room;
}

}  // namespace

int TQChatroomManager::readChatroomListing(const std::string& body, const std::string& appKey,
                                           const ChatroomFactory& chatroomWithId,
                                           std::vector<std::shared_ptr<TQChatroom>>& rooms, std::string& cursor) {
    rapidjson::Document document;
    if (!parseJson(body, document) || !document.IsObject()) return TQError::SERVER_UNKNOWN_ERROR;
    const auto data = document.FindMember(KEY_DATA.c_str());
    if (data == document.MemberEnd() || !data->value.IsArray()) return TQError::SERVER_UNKNOWN_ERROR;
    // A room the reply names twice is listed once, where it first stands;
    // the repeat changes nothing.
    std::set<std::string> listed;
    for (const rapidjson::Value& element : data->value.GetArray()) {
        const std::string id = roomIdOf(element);
        if (id.empty() || !listed.insert(id).second) continue;
        if (std::shared_ptr<TQChatroom> room = roomFromListing(element, appKey, chatroomWithId))
            rooms.push_back(std::move(room));
    }
    if (const rapidjson::Value* next = stringMember(document, KEY_CURSOR)) cursor = textOf(*next);
    return TQError::NO_ERROR;
}

int TQChatroomManager::listChatrooms(const TQLoginRef& login, int pageSize, const std::string& after,
                                     std::vector<std::shared_ptr<TQChatroom>>& rooms, std::string& cursor,
                                     std::string& description) {
    TQRestCall call(*mConfigManager, "GET", {"chatrooms"});
    // A cursor goes only with a page size, as the public-group listing sends
    // them; both are sent so that paging moves on.
    if (pageSize > 0) {
        call.query("limit", std::to_string(pageSize));
        if (!after.empty()) call.query("cursor", after);
    }
    const TQRestCall::Reply reply = call.belongsTo(login).run();
    if (!reply.ok()) {
        switch (reply.status) {
        case TQHttpRequest::ABORTED:
            return TQError::USER_NOT_LOGIN;
        case 401:
            return TQError::USER_AUTHENTICATION_FAILED;
        case TQHttpRequest::INVALID_URL:  // no REST host
            return TQError::SERVER_NOT_REACHABLE;
        case TQHttpRequest::CONNECT_FAILED:
        case TQHttpRequest::UNREACHABLE:
        case TQHttpRequest::TRY_AGAIN:
            description = reply.error;
            return TQError::SERVER_NOT_REACHABLE;
        default:
            description = reply.error;
            return TQError::SERVER_UNKNOWN_ERROR;
        }
    }

    // The room objects filled are the login's: only while it is current.
    TQLogin::Scope scope(login);
    if (!scope) return TQError::USER_NOT_LOGIN;
    return readChatroomListing(
        reply.body, mConfigManager->getAppKey(), [this](const std::string& id) { return chatroomWithId(id); }, rooms,
        cursor);
}

std::vector<std::shared_ptr<TQChatroom>> TQChatroomManager::fetchAllChatrooms(TQError& error) {
    TQCursorResult page = fetchChatroomsWithCursor(std::string(), 0, error);
    std::vector<std::shared_ptr<TQChatroom>> rooms;
    for (const std::shared_ptr<TQBaseObject>& each : page.result())
        rooms.push_back(std::static_pointer_cast<TQChatroom>(each));
    return rooms;
}

TQCursorResult TQChatroomManager::fetchChatroomsWithCursor(const std::string& cursor, int pageSize,
                                                           TQError& error) {
    const TQCallGuard::Call call(mContext->calls());
    const TQLoginRef login = begin(std::nullopt, true, error);
    if (!login) return TQCursorResult({}, std::string());
    std::vector<std::shared_ptr<TQChatroom>> rooms;
    std::string nextCursor;
    std::string description;
    const int code = listChatrooms(login, pageSize, cursor, rooms, nextCursor, description);
    error.setErrorCode(code, description);
    if (code != TQError::NO_ERROR) return TQCursorResult({}, std::string());
    std::vector<std::shared_ptr<TQBaseObject>> result(rooms.begin(), rooms.end());
    return TQCursorResult(result, nextCursor);
}

std::shared_ptr<TQChatroom> TQChatroomManager::fetchChatroomSpecification(const std::string& chatroomId,
                                                                          TQError& error, bool fetchMembers) {
    const TQCallGuard::Call call(mContext->calls());
    const TQLoginRef login = begin(chatroomId, true, error);
    if (!login) return nullptr;
    std::shared_ptr<TQChatroom> room = chatroomWithId(chatroomId);
    TQChatroomPrivate& data = TQChatroomPrivate::of(*room);
    int code = TQError::NO_ERROR;
    {
        const auto busy = mContext->busy().mark(std::shared_ptr<TQGroupPrivate>(room, &data));
        code = TQGroupService::of(data).fetchGroupSpecification(mConfigManager, fetchMembers, login);
    }
    error.setErrorCode(code, "");
    return room;
}

}  // namespace quorlin

// A group's REST reads: its details (with its members on request) and the
// users banned from it.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TQError.h"
#include "client/TQConfigManager.h"
#include "client/TQLogin.h"
#include "client/TQRestError.h"
#include "client/http/TQRestCall.h"
#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQJson.h"
#include "social/TQGroupService.h"

namespace quorlin {

namespace {

// The error text of a 400 reply that marks the group id as wrong, rather than the request in
// general.
const char* const kIllegalArgument = "illegal_argument";

// The code of a status that is no success, once no retry is left. Only the
// bans read knows 503 and the failures to reach a host.
int failureCode(int status, const std::string& body, bool bansRead) {
    // One table serves both reads, and bansRead chooses between them: for example, a 503 on the
    // details read gives SERVER_UNKNOWN_ERROR, while on the bans read it gives SERVER_BUSY.
    switch (status) {
        case TQHttpRequest::INVALID_URL:  // no REST host
            return TQError::SERVER_NOT_REACHABLE;
        case TQHttpRequest::ABORTED:
            return TQError::USER_NOT_LOGIN;
        case 404:
            return TQError::GROUP_INVALID_ID;
        case 401:
            return TQError::USER_AUTHENTICATION_FAILED;
        case 400:
            // Only a 400 whose error text is "illegal_argument" counts as a bad group id; any
            // other 400 body falls to SERVER_UNKNOWN_ERROR.
            return restErrorText(body) == kIllegalArgument ? TQError::GROUP_INVALID_ID : TQError::SERVER_UNKNOWN_ERROR;
        case TQHttpRequest::CONNECT_FAILED:
            return TQError::SERVER_NOT_REACHABLE;
        case 503:
            return bansRead ? TQError::SERVER_BUSY : TQError::SERVER_UNKNOWN_ERROR;
        case TQHttpRequest::UNREACHABLE:
        case TQHttpRequest::TRY_AGAIN:
            // CONNECT_FAILED gives SERVER_NOT_REACHABLE for both reads, but these two statuses
            // give it only for the bans read; the details read reports them as
            // SERVER_UNKNOWN_ERROR.
            return bansRead ? TQError::SERVER_NOT_REACHABLE : TQError::SERVER_UNKNOWN_ERROR;
        default:
            return TQError::SERVER_UNKNOWN_ERROR;
    }
}

// The "data" array of a reply body, or null.
const rapidjson::Value* dataArray(const rapidjson::Document& document) {
    // A body that is not an object, has no "data" member, or has a "data" that is not an array
    // gives null, and both callers turn null into SERVER_UNKNOWN_ERROR.
    if (!document.IsObject()) return nullptr;
    const auto it = document.FindMember(KEY_DATA.c_str());
    if (it == document.MemberEnd() || !it->value.IsArray()) return nullptr;
    return &it->value;
}

}  // namespace

int TQGroupService::fetchGroupSpecification(const std::shared_ptr<TQConfigManager>& configManager,
                                            bool fetchMembers, const TQLoginRef& login) {
    // Without a config manager nothing is sent, and this code is what gets logged and returned.
    int code = TQError::SERVER_NOT_REACHABLE;
    if (configManager) {
        // The details read retries a refused token only.
        TQRestCall call(*configManager, "GET", {mGroup.isChatroom ? "chatrooms" : "chatgroups", mGroup.id});
        call.query("version", "v2").retry(&TQRestCall::retryRefusedToken).belongsTo(login);
        if (fetchMembers) call.query("needmembers", "true");
        const TQRestCall::Reply reply = call.run();
        // A non-2xx reply is mapped with bansRead false, so 503, UNREACHABLE and TRY_AGAIN end as
        // SERVER_UNKNOWN_ERROR here.
        code = reply.ok() ? applyDetails(reply.body, fetchMembers) : failureCode(reply.status, reply.body, false);
    }
    TQCoreLog::getInstance()->debug() << "TQGroupPrivate::fetchGroupSpecification: " << code;
    return code;
}

int TQGroupService::applyDetails(const std::string& body, bool fetchMembers) {
    rapidjson::Document document;
    if (!parseJson(body, document)) return TQError::SERVER_UNKNOWN_ERROR;
    const rapidjson::Value* data = dataArray(document);
    // An empty array is a failure too; only the first element is read, and any later ones are
    // ignored.
    if (!data || data->Empty()) return TQError::SERVER_UNKNOWN_ERROR;
    const rapidjson::Value& element = (*data)[0];
    // A reply about another group changes nothing.
    const TQGroupPrivate::Locked fields = mGroup.locked();
    // Without fetchMembers the members list is left exactly as it was.
    if (!mGroup.updateFromJson(element, fields) || !fetchMembers) return TQError::NO_ERROR;
    const auto member = element.FindMember(KEY_MEMBER.c_str());
    // A reply without a member array clears the list (null) and still counts as success.
    if (member == element.MemberEnd() || !member->value.IsArray()) {
        fields->members.replace(nullptr);
        return TQError::NO_ERROR;
    }
    auto names = std::make_unique<std::vector<std::string>>();
    for (const rapidjson::Value& name : member->value.GetArray()) {
        // Non-string and empty entries are skipped.
        if (!name.IsString() || name.GetStringLength() == 0) continue;
        std::string text(name.GetString(), name.GetStringLength());
        // A group's list leaves its owner out; a room's keeps everybody.
        if (!mGroup.isChatroom && text == fields->owner) continue;
        names->push_back(std::move(text));
    }
    // A reply whose entries were all skipped leaves an empty list, not a null one.
    fields->members.replace(std::move(names));
    return TQError::NO_ERROR;
}

int TQGroupService::fetchGroupBans(const std::shared_ptr<TQConfigManager>& configManager, const TQLoginRef& login) {
    if (!configManager) return TQError::SERVER_NOT_REACHABLE;
    // The bans path always uses "chatgroups", even for a room, and the call sets no retry.
    TQRestCall call(*configManager, "GET", {"chatgroups", mGroup.id, "blocks", "users"});
    const TQRestCall::Reply reply = call.belongsTo(login).run();
    // A non-2xx reply is mapped with bansRead true, the only way to SERVER_BUSY.
    return reply.ok() ? applyBans(reply.body) : failureCode(reply.status, reply.body, true);
}

int TQGroupService::applyBans(const std::string& body) {
    rapidjson::Document document;
    if (!parseJson(body, document)) return TQError::SERVER_UNKNOWN_ERROR;
    const rapidjson::Value* data = dataArray(document);
    // Unlike the details, an empty array is accepted and empties the bans.
    if (!data) return TQError::SERVER_UNKNOWN_ERROR;
    auto names = std::make_unique<std::vector<std::string>>();
    for (const rapidjson::Value& name : data->GetArray())
        if (name.IsString()) names->emplace_back(name.GetString(), name.GetStringLength());
    // Each read replaces the whole bans list.
    mGroup.setGroupBans(std::move(names));
    return TQError::NO_ERROR;
}

}  // namespace quorlin

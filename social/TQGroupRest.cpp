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
#include "client/TQUrlEncode.h"
#include "client/http/TQHttpRequest.h"
#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQJson.h"
#include "store/TQGroupPrivate.h"

namespace quorlin {

namespace {

constexpr int kRestTimeoutSeconds = 40;
const char* const kIllegalArgument = "illegal_argument";

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// One GET with the bearer token as the only header, ended as soon as its
// login is; the status or a TQHttpRequest::HttpErrorCode.
int get(const std::string& url, const std::string& bearer, std::string& body, const TQLoginRef& login) {
    TQVector<std::string> headers;
    headers.push_back("Authorization:" + bearer);
    TQHttpRequest request(url, headers, TQMap<std::string, TQAttributeValue>(), kRestTimeoutSeconds);
    if (login) request.setAbortCheck([login] { return !login->isCurrent(); });
    body.clear();
    return request.perform(body, "GET");
}

// The code of a status that is no success, once no retry is left. Only the
// bans read knows 503 and the failures to reach a host.
int failureCode(int status, const std::string& body, bool bansRead) {
    switch (status) {
        case TQHttpRequest::ABORTED:
            return TQError::USER_NOT_LOGIN;
        case 404:
            return TQError::GROUP_INVALID_ID;
        case 401:
            return TQError::USER_AUTHENTICATION_FAILED;
        case 400:
            return restErrorText(body) == kIllegalArgument ? TQError::GROUP_INVALID_ID : TQError::SERVER_UNKNOWN_ERROR;
        case TQHttpRequest::CONNECT_FAILED:
            return TQError::SERVER_NOT_REACHABLE;
        case 503:
            return bansRead ? TQError::SERVER_BUSY : TQError::SERVER_UNKNOWN_ERROR;
        case TQHttpRequest::UNREACHABLE:
        case TQHttpRequest::TRY_AGAIN:
            return bansRead ? TQError::SERVER_NOT_REACHABLE : TQError::SERVER_UNKNOWN_ERROR;
        default:
            return TQError::SERVER_UNKNOWN_ERROR;
    }
}

// The "data" array of a reply body, or null.
const rapidjson::Value* dataArray(const rapidjson::Document& document) {
    if (!document.IsObject()) return nullptr;
    const auto it = document.FindMember(KEY_DATA.c_str());
    if (it == document.MemberEnd() || !it->value.IsArray()) return nullptr;
    return &it->value;
}

}  // namespace

int TQGroupPrivate::fetchGroupSpecification(const std::shared_ptr<TQConfigManager>& configManager,
                                            bool fetchMembers, const TQLoginRef& login) {
    // Ids come from applications and the service: one path segment each.
    const std::string path = std::string(isChatroom ? "/chatrooms/" : "/chatgroups/") + urlEncode(id) +
                             "?version=v2" + (fetchMembers ? "&needmembers=true" : "");
    int code = TQError::SERVER_NOT_REACHABLE;
    const std::string base = configManager ? configManager->restBaseUrl(true, false) : std::string();
    if (!base.empty()) {
        std::string body;
        int status = get(base + path, configManager->getBearerToken(false), body, login);
        if (status == 401) status = get(base + path, configManager->getBearerToken(true), body, login);
        code = isSuccess(status) ? applyDetails(body, fetchMembers) : failureCode(status, body, false);
    }
    TQCoreLog::getInstance()->debug() << "TQGroupPrivate::fetchGroupSpecification: " << code;
    return code;
}

int TQGroupPrivate::applyDetails(const std::string& body, bool fetchMembers) {
    rapidjson::Document document;
    if (!parseJson(body, document)) return TQError::SERVER_UNKNOWN_ERROR;
    const rapidjson::Value* data = dataArray(document);
    if (!data || data->Empty()) return TQError::SERVER_UNKNOWN_ERROR;
    const rapidjson::Value& element = (*data)[0];
    // A reply about another group changes nothing.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!updateFromJson(element) || !fetchMembers) return TQError::NO_ERROR;
    const auto member = element.FindMember(KEY_MEMBER.c_str());
    if (member == element.MemberEnd() || !member->value.IsArray()) {
        setGroupMembers(nullptr);
        return TQError::NO_ERROR;
    }
    auto names = std::make_unique<std::vector<std::string>>();
    for (const rapidjson::Value& name : member->value.GetArray()) {
        if (!name.IsString() || name.GetStringLength() == 0) continue;
        std::string text(name.GetString(), name.GetStringLength());
        // A group's list leaves its owner out; a room's keeps everybody.
        if (!isChatroom && text == owner) continue;
        names->push_back(std::move(text));
    }
    setGroupMembers(std::move(names));
    return TQError::NO_ERROR;
}

int TQGroupPrivate::fetchGroupBans(const std::shared_ptr<TQConfigManager>& configManager, const TQLoginRef& login) {
    const std::string path = "/chatgroups/" + urlEncode(id) + "/blocks/users";
    const std::string base = configManager ? configManager->restBaseUrl(true, false) : std::string();
    if (base.empty()) return TQError::SERVER_NOT_REACHABLE;
    std::string url = base + path;
    std::string bearer = configManager->getBearerToken(false);
    std::string body;
    int status = get(url, bearer, body, login);
    // One retry in all: after a refused token with a new one, after an
    // unreachable host on the next one, after a try-again on the same.
    if (status == 401) {
        status = get(url, configManager->getBearerToken(true), body, login);
    } else if (status == TQHttpRequest::UNREACHABLE) {
        const std::string next = configManager->restBaseUrl(true, true);
        if (next.empty()) return TQError::SERVER_NOT_REACHABLE;
        status = get(next + path, bearer, body, login);
    } else if (status == TQHttpRequest::TRY_AGAIN) {
        status = get(url, bearer, body, login);
    }
    return isSuccess(status) ? applyBans(body) : failureCode(status, body, true);
}

int TQGroupPrivate::applyBans(const std::string& body) {
    rapidjson::Document document;
    if (!parseJson(body, document)) return TQError::SERVER_UNKNOWN_ERROR;
    const rapidjson::Value* data = dataArray(document);
    if (!data) return TQError::SERVER_UNKNOWN_ERROR;
    auto names = std::make_unique<std::vector<std::string>>();
    for (const rapidjson::Value& name : data->GetArray())
        if (name.IsString()) names->emplace_back(name.GetString(), name.GetStringLength());
    setGroupBans(std::move(names));
    return TQError::NO_ERROR;
}

}  // namespace quorlin

// The client's REST calls about the user's record and the device.
#include <rapidjson/document.h>

#include "facade/TQChatClientImpl.h"
#include "client/TQRestError.h"
#include "client/TQSessionManager.h"
#include "client/http/TQRestCall.h"
#include "foundation/TQConstants.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQJson.h"

namespace quorlin {

namespace {

TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

}  // namespace

int TQChatClientImpl::userRecordRequest(const std::string& method, const TQMap<std::string, TQAttributeValue>& params,
                                        std::string& response) {
    // The login check comes before any request is built. On refusal the response is left exactly
    // as the caller passed it.
    if (!mSessionManager->isLoggedIn()) return TQError::USER_NOT_LOGIN;
    // The address comes from the segments "users" and the name of the user who is logged in, as
    // the configuration manager reports it.
    TQRestCall call(*mConfigManager, method, {"users", mConfigManager->getLoginUser()});
    // Both JSON headers go out on every call. For GET the body map is empty.
    call.header("Accept:application/json").header("Content-Type:application/json").body(params);
    // Each failed attempt is logged with its status, so an exchange that is retried leaves one
    // error line per attempt.
    call.onFailedAttempt([&method, &call](const TQRestCall::Reply& failed) {
        logger().error() << "TQChatClientImpl " << method << " " << call.target() << " code: " << failed.status;
    });
    const TQRestCall::Reply reply = call.run();
    // The body is copied out whatever the outcome, so on a refusal the caller still gets the
    // server's answer.
    response = reply.body;
    if (reply.ok()) return TQError::NO_ERROR;
    // The final status is mapped like this: a failed connect or 504 gives SERVER_NOT_REACHABLE,
    // 404 gives USER_NOT_FOUND, 401 gives USER_AUTHENTICATION_FAILED, and anything else, such as
    // 403 or 500, gives PUSH_CONFIG_UPDATE_FAILED.
    switch (reply.status) {
    case TQHttpRequest::CONNECT_FAILED:
    case 504:
        return TQError::SERVER_NOT_REACHABLE;
    case 404:
        return TQError::USER_NOT_FOUND;
    case 401:
        return TQError::USER_AUTHENTICATION_FAILED;
    default:
        return TQError::PUSH_CONFIG_UPDATE_FAILED;
    }
}

int TQChatClientImpl::getUserInformation(std::string& response) {
    return userRecordRequest("GET", TQMap<std::string, TQAttributeValue>(), response);
}

int TQChatClientImpl::updateUserInformation(const TQMap<std::string, TQAttributeValue>& info, std::string& response) {
    // An empty map sends nothing and leaves response untouched.
    if (info.size() == 0) return TQError::NO_ERROR;
    return userRecordRequest("PUT", info, response);
}

void TQChatClientImpl::bindUserDeviceToken(const std::string& deviceToken, const std::string& notifierName,
                                           TQError& error) {
    // The error starts at NO_ERROR, so every return below leaves it set.
    error.setErrorCode(TQError::NO_ERROR, "");
    // Both keys always go out, even when empty. An empty token is stored as empty, and so the
    // reply check below skips the device_token test.
    const TQMap<std::string, TQAttributeValue> params{{"device_token", TQAttributeValue(deviceToken)},
                                                      {"notifier_name", TQAttributeValue(notifierName)}};
    std::string answer;
    const int code = updateUserInformation(params, answer);
    if (code != TQError::NO_ERROR) {
        error.setErrorCode(code, "");
        return;
    }
    // A request that succeeded still fails when the answer does not have the expected shape.
    if (!readDeviceTokenReply(answer, !deviceToken.empty()))
        error.setErrorCode(TQError::PUSH_CONFIG_UPDATE_FAILED, "");
}

bool TQChatClientImpl::readDeviceTokenReply(const std::string& answer, bool withToken) {
    rapidjson::Document document;
    // Anything that does not parse to a JSON object fails, for example an array or plain text.
    if (!parseJson(answer, document) || !document.IsObject()) return false;
    const auto entities = document.FindMember(KEY_ENTITIES.c_str());
    if (entities == document.MemberEnd() || !entities->value.IsArray()) return false;
    // Without a token, any entities array passes, even an empty one. For example,
    // {"entities":[{}]} passes with withToken false but fails with it true, because the first
    // entity then needs a string device_token.
    if (!withToken) return true;
    const auto& list = entities->value;
    if (list.Empty() || !list[0].IsObject()) return false;
    const auto token = list[0].FindMember("device_token");
    return token != list[0].MemberEnd() && token->value.IsString();
}

void TQChatClientImpl::updateDeviceInformation(const std::string& osVersion, const std::string& model,
                                               const std::string& sdkVersion, const std::string& deviceUuid,
                                               const std::string& token, TQError& error) {
    error.setErrorCode(TQError::NO_ERROR, "");
    TQMap<std::string, TQAttributeValue> params;
    // The token is sent twice, under "token" and "name". Empty values are dropped: with only model
    // "X" and token "t", the body holds model, token and name.
    const std::pair<const char*, const std::string*> fields[] = {
        {"os_version", &osVersion}, {"model", &model}, {"sdk_version", &sdkVersion}, {"device_uuid", &deviceUuid},
        {"token", &token},          {"name", &token}};
    for (const auto& [key, value] : fields)
        if (!value->empty()) params.insert({key, TQAttributeValue(*value)});
    // With every value empty, nothing is sent and the error stays NO_ERROR.
    if (params.size() == 0) return;

    // The device record goes without the user's token, in one attempt.
    TQRestCall call(*mConfigManager, "POST", {"devices"});
    call.withoutToken().retry(&TQRestCall::retryNever).header("Accept:application/json").body(params);
    const TQRestCall::Reply reply = call.run();
    if (reply.ok()) return;
    logger().error() << "TQChatClientImpl::updateDeviceInformation() code: " << reply.status;
    // A device the server already knows is no failure; any other refusal,
    // readable or not, is one.
    if (restErrorText(reply.body) == "duplicate_unique_property_exists") return;
    // Only a failed connect or a 504 counts as unreachable. Any other refusal, including one whose
    // body is not JSON, gives PUSH_CONFIG_UPDATE_FAILED.
    const bool unreachable = reply.status == TQHttpRequest::CONNECT_FAILED || reply.status == 504;
    error.setErrorCode(unreachable ? TQError::SERVER_NOT_REACHABLE : TQError::PUSH_CONFIG_UPDATE_FAILED, "");
}

}  // namespace quorlin

/*
 * Creates a user account with one REST POST made without a login token, and turns the outcome into
 * a TQError. A bad name or disabled serving ends it before any request is made. Transport failures
 * become SERVER_NOT_REACHABLE, and any other refusal is classed by accountRefusalCode from the
 * answer's error text.
 */
#include "client/TQAccountRest.h"

#include "client/TQConfigManager.h"
#include "client/TQDNSManager.h"
#include "client/TQRestError.h"
#include "client/http/TQRestCall.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQUtils.h"

namespace quorlin {

namespace {

// The log lines keep the texts they have always had.
TQCoreLog& logger() { return *TQCoreLog::getInstance(); }

}  // namespace

std::shared_ptr<TQError> createAccount(TQConfigManager& config, const std::string& user, const std::string& password) {
    logger().debug() << "TQSessionManager::createAccount()";
    auto result = std::make_shared<TQError>(TQError::NO_ERROR);
    // The name is normalised before both the check and the request, so " Bob " is checked and sent
    // as "bob".
    const std::string name = trimString(toLowerCase(user));
    if (!isValidUserName(name)) {
        result->setErrorCode(TQError::INVALID_USER_NAME, "");
        return result;
    }
    const std::shared_ptr<TQDNSManager> dns = config.getDNSManager();
    // Without a DNS manager the request is still tried; only a manager that reports disabled
    // serving stops it.
    if (dns && dns->servingConfig().servingType() == TQDNSManager::SERVING_DISABLED) {
        result->setErrorCode(TQError::SERVER_SERVING_DISABLED, "");
        return result;
    }
    // Nobody is logged in for it: no token, and a 401 is a refusal.
    TQRestCall call(config, "POST", {"users"});
    call.withoutToken().body({{"username", TQAttributeValue(name)}, {"password", TQAttributeValue(password)}});
    const TQRestCall::Reply reply = call.run();
    if (reply.ok()) {
        logger().debug() << "http response: " << reply.body;
        return result;
    }
    // Transport-level statuses pass on the request's own error text. HTTP refusals fall through to
    // the body's error text and pass an empty description.
    switch (reply.status) {
    case TQHttpRequest::INVALID_URL:  // no REST host
    case TQHttpRequest::REQUEST_FAILED:
    case TQHttpRequest::CONNECT_FAILED:
    case TQHttpRequest::TIMEOUT:
    case TQHttpRequest::UNREACHABLE:
    case TQHttpRequest::TRY_AGAIN:
        result->setErrorCode(TQError::SERVER_NOT_REACHABLE, reply.error);
        return result;
    default:
        break;
    }
    logger().error() << "TQSessionManager::createAccount()" << " code: " << reply.status
                     << " http response: " << reply.body;
    result->setErrorCode(accountRefusalCode(reply.body), "");
    return result;
}

int accountRefusalCode(const std::string& body) {
    // Only an exact match of the error text counts; any other text, an empty one included, gives
    // USER_REG_FAILED.
    const std::string error = restErrorText(body);
    if (error == "illegal_argument") return TQError::USER_ILLEGAL_ARGUMENT;
    if (error == "duplicate_unique_property_exists") return TQError::USER_ALREADY_EXIST;
    return TQError::USER_REG_FAILED;
}

}  // namespace quorlin

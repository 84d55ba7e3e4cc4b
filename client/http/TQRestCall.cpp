/*
 * Builds one REST call fluently and runs it through TQHttpRequest against the base URL and bearer
 * token that TQConfigManager supplies. run resolves both once, then tries. A failed attempt gets
 * at most one retry, chosen by the policy: a renewed token, another host, or the same host again.
 * The login reference and abort check are consulted before the first attempt, before each transfer
 * and during it. A call whose login ended returns ABORTED without a transfer being started.
 */
#include "client/http/TQRestCall.h"

#include "client/TQConfigManager.h"
#include "client/TQUrlEncode.h"
#include "foundation/TQCoreLog.h"

namespace quorlin {

// 401 asks for a new token, UNREACHABLE for another host and TRY_AGAIN for the same host. Every
// other status asks for nothing.
TQRestCall::Retry TQRestCall::retryStandard(int status) {
    switch (status) {
    case 401:
        return Retry::NEW_TOKEN;
    case TQHttpRequest::UNREACHABLE:
        return Retry::NEXT_HOST;
    case TQHttpRequest::TRY_AGAIN:
        return Retry::SAME_HOST;
    default:
        return Retry::NONE;
    }
}

TQRestCall::Retry TQRestCall::retryRefusedToken(int status) {
    return status == 401 ? Retry::NEW_TOKEN : Retry::NONE;
}

TQRestCall::Retry TQRestCall::retryNever(int) { return Retry::NONE; }

TQRestCall::TQRestCall(TQConfigManager& config, std::string method, std::vector<std::string> segments)
    : mConfig(config), mMethod(std::move(method)), mSegments(std::move(segments)) {}

TQRestCall& TQRestCall::query(const std::string& key, const std::string& value) {
    mQuery.emplace_back(key, value);
    return *this;
}

TQRestCall& TQRestCall::body(const TQMap<std::string, TQAttributeValue>& params) {
    mParams = params;
    return *this;
}

TQRestCall& TQRestCall::file(const std::string& path, TQHttpRequest::ProgressFunction progress) {
    mFile = path;
    mProgress = std::move(progress);
    return *this;
}

TQRestCall& TQRestCall::header(const std::string& line) {
    mHeaders.push_back(line);
    return *this;
}

TQRestCall& TQRestCall::withoutToken() {
    mWithToken = false;
    return *this;
}

TQRestCall& TQRestCall::belongsTo(TQLoginRef login) {
    mLogin = std::move(login);
    return *this;
}

TQRestCall& TQRestCall::abortWhen(TQHttpRequest::AbortCheck check) {
    mAbortCheck = std::move(check);
    return *this;
}

TQRestCall& TQRestCall::retry(RetryPolicy policy) {
    // A null policy falls back to retryNever.
    mPolicy = policy ? policy : &retryNever;
    return *this;
}

TQRestCall& TQRestCall::timeout(int seconds) {
    mTimeout = seconds;
    return *this;
}

TQRestCall& TQRestCall::onFailedAttempt(std::function<void(const Reply&)> report) {
    mFailedAttempt = std::move(report);
    return *this;
}

std::string TQRestCall::target() const {
    std::string text;
    // Example: segments {"apps", "org#app"} with the query pair ("cursor", "a b") give
    // "/apps/org%23app?cursor=a%20b".
    for (const std::string& segment : mSegments) text += "/" + urlEncode(segment);
    char separator = '?';
    for (const auto& [key, value] : mQuery) {
        text += separator + urlEncode(key) + "=" + urlEncode(value);
        separator = '&';
    }
    return text;
}

bool TQRestCall::aborted() const {
    // True when the call's login is no longer current or its own check asks to stop.
    return (mLogin && !mLogin->isCurrent()) || (mAbortCheck && mAbortCheck());
}

TQRestCall::Reply TQRestCall::attempt(const std::string& url, const std::string& bearer) const {
    TQVector<std::string> headers;
    for (const std::string& line : mHeaders) headers.push_back(line);
    if (mWithToken) headers.push_back(authorizationLine(bearer));
    Reply reply;
    // Read once the token is at hand: a login may end while it is fetched.
    if (aborted()) {
        reply.status = TQHttpRequest::ABORTED;
        return reply;
    }
    const TQLoginRef login = mLogin;
    const TQHttpRequest::AbortCheck check = mAbortCheck;
    // The lambda holds its own copies of the login reference and the check, so the request's abort
    // check does not reach back into this call.
    const auto abort = [login, check] { return (login && !login->isCurrent()) || (check && check()); };
    // A set file makes the call an upload, whatever method or body was given.
    if (!mFile.empty()) {
        TQHttpRequest request(url, headers, mFile, mTimeout);
        request.setAbortCheck(abort);
        reply.status = request.upload(reply.body, mProgress);
        reply.error = request.getErrorDescription();
    } else {
        TQHttpRequest request(url, headers, mParams, mTimeout);
        request.setAbortCheck(abort);
        reply.status = request.perform(reply.body, mMethod);
        reply.error = request.getErrorDescription();
    }
    return reply;
}

TQRestCall::Reply TQRestCall::run() {
    Reply reply;
    if (aborted()) {
        reply.status = TQHttpRequest::ABORTED;
        return reply;
    }
    const std::string path = target();
    std::string base = mConfig.restBaseUrl(true, false);
    // An empty base ends the call after one report to the failed-attempt callback, with the reply
    // as default-constructed.
    if (base.empty()) {
        TQCoreLog::getInstance()->error() << "TQRestCall: no REST host";
        if (mFailedAttempt) mFailedAttempt(reply);
        return reply;
    }
    std::string bearer = mWithToken ? mConfig.getBearerToken(false) : std::string();
    // Example with retryStandard: a first attempt answered 401 fetches a renewed token and loops
    // once. A second failure of any kind then returns, because retried is set, so at most two
    // attempts run. An abort is never retried.
    for (bool retried = false;; retried = true) {
        reply = attempt(base + path, bearer);
        if (reply.ok()) return reply;
        if (mFailedAttempt) mFailedAttempt(reply);
        if (retried || reply.status == TQHttpRequest::ABORTED) return reply;
        switch (mPolicy(reply.status)) {
        case Retry::NONE:
            return reply;
        case Retry::NEW_TOKEN:
            // Without a token there is none to renew; and none is renewed
            // for a login that ended.
            if (!mWithToken) return reply;
            if (aborted()) {
                reply = Reply();
                reply.status = TQHttpRequest::ABORTED;
                return reply;
            }
            bearer = mConfig.getBearerToken(true);
            break;
        case Retry::NEXT_HOST: {
            // An empty result means there is no other host to try, and the reply just received is
            // returned.
            const std::string next = mConfig.restBaseUrl(true, true);
            if (next.empty()) return reply;
            base = next;
            break;
        }
        // Retries on the same base with the same token.
        case Retry::SAME_HOST:
            break;
        }
    }
}

}  // namespace quorlin

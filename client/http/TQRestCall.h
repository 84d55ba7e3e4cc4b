#ifndef QUORLIN_CLIENT_HTTP_TQRESTCALL_H
#define QUORLIN_CLIENT_HTTP_TQRESTCALL_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "TQAttributeValue.h"
#include "client/TQLogin.h"
#include "client/http/TQHttpRequest.h"
#include "tqstl"

namespace quorlin {

class TQConfigManager;

// One call to the service's REST interface, the one place that knows how a
// call is made: the address under the current REST host
// ("<host>/<org>/<app>/<segments>?<query>", every segment and query value
// percent-encoded), the user's bearer token in its "Authorization" line, the
// time-out, the abort once the login the call belongs to ends, and the
// retry. A call makes at most two attempts: after a failure the policy
// names one retry (a new token, the next REST host, or the same host again)
// and whatever the second attempt gives is the outcome. Each caller keeps
// only its own table from the outcome's status to a TQError code.
//
//     TQRestCall call(*config, "GET", {"users", user, "blocks", "users"});
//     call.belongsTo(login);
//     const TQRestCall::Reply reply = call.run();
//     if (reply.ok()) ...
//
// A call runs on the caller's thread and blocks it up to the time-out per
// attempt (plus a token request when the token is renewed).
class TQRestCall {
public:
    // Seconds each attempt may take (a file's transfer: seconds it may stall).
    static constexpr int kTimeoutSeconds = 40;

    // What the policy asks for after a failed attempt.
    enum class Retry {
        NONE,       // the failure is the outcome
        NEW_TOKEN,  // a refused token: ask for a new one, send again with it
        NEXT_HOST,  // the next REST host (the server list may be read again)
        SAME_HOST   // the same address again
    };
    // The retry for the status of a failed attempt (never a 2xx, never
    // TQHttpRequest::ABORTED).
    using RetryPolicy = Retry (*)(int status);

    // The outcome of the last attempt made.
    struct Reply {
        // The HTTP status, or a TQHttpRequest::HttpErrorCode: INVALID_URL
        // when there is no REST host to ask (nothing sent), ABORTED once the
        // call's login ended or its abort check asked for it.
        int status = TQHttpRequest::INVALID_URL;
        std::string body;
        // The transfer's own failure text, when it has one.
        std::string error;

        bool ok() const { return isSuccess(status); }
    };

    // The one test of an answer's status: 2xx.
    static bool isSuccess(int status) { return status >= 200 && status <= 299; }
    // The header line that carries the user's bearer token, for the
    // transfers that address the file store directly.
    static std::string authorizationLine(const std::string& bearer) { return "Authorization:" + bearer; }

    // 401: a new token; an unreachable host: the next one; a try-again: the
    // same host. The default.
    static Retry retryStandard(int status);
    // 401 only: a new token.
    static Retry retryRefusedToken(int status);
    // Never.
    static Retry retryNever(int status);

    // `segments` follow the base address, each one path segment of its own
    // ("a/b" stays one); an empty last segment ends the path with "/".
    TQRestCall(TQConfigManager& config, std::string method, std::vector<std::string> segments);
    TQRestCall(const TQRestCall&) = delete;
    TQRestCall& operator=(const TQRestCall&) = delete;

    // Adds "key=value" to the query, in the order given.
    TQRestCall& query(const std::string& key, const std::string& value);
    // Sends params as one JSON object.
    TQRestCall& body(const TQMap<std::string, TQAttributeValue>& params);
    // Sends the file as the multipart part "file" instead (the method is
    // then POST), reporting progress.
    TQRestCall& file(const std::string& path, TQHttpRequest::ProgressFunction progress);
    // A header line of its own ("Accept:application/json"), in order,
    // before the Authorization line.
    TQRestCall& header(const std::string& line);
    // No Authorization line (the token request, account creation, the
    // device record): a 401 is then final.
    TQRestCall& withoutToken();
    // The login the call belongs to: once it ended nothing more is sent, a
    // transfer under way is aborted, and no token is renewed for it. A null
    // login: the call belongs to none.
    TQRestCall& belongsTo(TQLoginRef login);
    // Asked along with the login's end (the closing of the work the call
    // serves): true aborts the call as well.
    TQRestCall& abortWhen(TQHttpRequest::AbortCheck check);
    TQRestCall& retry(RetryPolicy policy);
    // Seconds per attempt instead of kTimeoutSeconds.
    TQRestCall& timeout(int seconds);
    // Told of every attempt that failed (an ended one included), and of a
    // call that found no REST host, for the caller's log.
    TQRestCall& onFailedAttempt(std::function<void(const Reply&)> report);

    // Makes the attempts; returns the last one's outcome.
    Reply run();

    // The path and query as they follow the base address.
    std::string target() const;

private:
    bool aborted() const;
    Reply attempt(const std::string& url, const std::string& bearer) const;

    TQConfigManager& mConfig;
    const std::string mMethod;
    const std::vector<std::string> mSegments;
    std::vector<std::pair<std::string, std::string>> mQuery;
    TQMap<std::string, TQAttributeValue> mParams;
    std::string mFile;
    TQHttpRequest::ProgressFunction mProgress;
    std::vector<std::string> mHeaders;
    bool mWithToken = true;
    TQLoginRef mLogin;
    TQHttpRequest::AbortCheck mAbortCheck;
    RetryPolicy mPolicy = &retryStandard;
    int mTimeout = kTimeoutSeconds;
    std::function<void(const Reply&)> mFailedAttempt;
};

}  // namespace quorlin

#endif

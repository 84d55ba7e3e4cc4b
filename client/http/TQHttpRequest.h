#ifndef QUORLIN_CLIENT_HTTP_TQHTTPREQUEST_H
#define QUORLIN_CLIENT_HTTP_TQHTTPREQUEST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "TQAttributeValue.h"
#include "tqstl"

namespace quorlin {

// One REST exchange over libcurl, run on the caller's thread. A request owns
// copies of what it is given and serves one caller; callers that retry build
// a new request per attempt. Every transfer returns the HTTP status as the
// server sent it (4xx and 5xx are no failure here: the answer text or file
// holds the server's body and nothing is logged), or a HttpErrorCode.
//
// TLS peers and host names are always verified, against the system store or
// the CA file set with setCaFile. libcurl never runs verbose, and no log
// line or error text of this layer holds a header line or a parameter.
class TQHttpRequest {
public:
    enum HttpErrorCode {
        INVALID_URL = -1,     // empty address or path, missing upload file; nothing sent
        REQUEST_FAILED = -2,  // any other libcurl failure, or no status to read
        CONNECT_FAILED = -3,  // libcurl 7
        TIMEOUT = -4,         // libcurl 28
        UNREACHABLE = -5,     // libcurl 1, 5, 6, 9, 35, 51, 53, 54, 58, 60, 67, 77, 79
        TRY_AGAIN = -6,       // libcurl 81
        ABORTED = -7,         // the abort check asked for it (libcurl 42)
        TOO_LARGE = -8        // download: the body passed setMaxBytes (libcurl 63, or cut off while written)
    };

    // The most bytes of an answer kept in memory (perform, upload); a longer
    // answer ends the attempt as REQUEST_FAILED. Downloads go to their file.
    static constexpr std::size_t kMaxAnswerBytes = 16u << 20;

    // (total bytes, bytes so far) of the running transfer.
    using ProgressFunction = std::function<void(double total, double now)>;
    // Asked while a transfer runs (as data moves, and about once a second
    // while it waits); true ends the transfer at once as ABORTED.
    using AbortCheck = std::function<bool()>;

    // The parameter form: params go out as one JSON object.
    TQHttpRequest(const std::string& url, const TQVector<std::string>& headers,
                  const TQMap<std::string, TQAttributeValue>& params, int timeout);
    // The file form: the local file to upload or to download into.
    TQHttpRequest(const std::string& url, const TQVector<std::string>& headers, const std::string& filePath,
                  int timeout);
    virtual ~TQHttpRequest() = default;
    TQHttpRequest(const TQHttpRequest&) = delete;
    TQHttpRequest& operator=(const TQHttpRequest&) = delete;

    // n > 0 attempts for perform; other values are ignored.
    void setRetryTimes(int n);
    int getRetryTimes() const { return retryTimes; }
    int getTimeout() const { return timeout; }
    // timeout / 2, fixed at construction.
    int getConnectTimeout() const { return connectTimeout; }
    // Whether download follows redirects (the default). Off, a redirect is
    // the answer: its 3xx status is returned and nothing else is fetched, so
    // the request's header lines never reach another address.
    void setFollowRedirects(bool follow) { followRedirects = follow; }
    // The check every transfer of this request runs (none by default): the
    // work a request belongs to may end (a logout, a teardown) while the
    // server is slow or silent, and must not be waited out.
    void setAbortCheck(AbortCheck check) { abortCheck = std::move(check); }
    // The most bytes download writes (0, the default: no limit). A body
    // that announces more is refused before it comes, one that sends more
    // is cut off as the bytes arrive: TOO_LARGE, with at most this many
    // bytes written to the file.
    void setMaxBytes(std::int64_t bytes) { maxBytes = bytes > 0 ? bytes : 0; }

    // libcurl picks the method: POST when params give a body, else GET.
    int perform(std::string& response);
    // Any method; the JSON body (keys in order) only when params are set.
    // Attempts run until one completes, whatever its status; `response`
    // then holds that attempt's whole answer, and is untouched on failure.
    // A status line without an HTTP status (0-999) fails the attempt as
    // REQUEST_FAILED, in every form of request.
    int perform(std::string& response, const std::string& method);
    // Sends filePath as the multipart part "file". Every libcurl failure is
    // REQUEST_FAILED. The transfer as a whole has no time limit (large
    // files must pass), but one that moves less than a byte per second for
    // `timeout` seconds is ended.
    int upload(std::string& response, const ProgressFunction& progress);
    // Writes the answer body into filePath (created or truncated; a partial
    // file stays after a failure). Follows up to a few redirects, over http
    // and https only, unless setFollowRedirects(false).
    int download(const ProgressFunction& progress);

    // libcurl's text for the last failure of perform or download.
    const std::string& getErrorDescription() const { return errorDescription; }

    // CA certificates (PEM file) that TLS peers are verified against;
    // empty, the default, means the system store. Process-wide.
    static void setCaFile(const std::string& path);
    static std::string getCaFile();

    // A libcurl code as a HttpErrorCode (perform and download).
    static int mapCurlCode(int curlCode);

    // Whether a value can stand in a header line: no CR, LF or NUL, which
    // would end the line early or add lines of the sender's choosing. Values
    // from outside (a token, a share secret) are checked where they enter;
    // a header line that fails it anyway fails its request (REQUEST_FAILED)
    // before anything is sent.
    static bool isHeaderValue(const std::string& value);

private:
    std::string url;
    std::string filePath;
    std::string errorDescription;
    TQVector<std::string> headers;
    TQMap<std::string, TQAttributeValue> params;
    int timeout;
    int connectTimeout;
    int retryTimes = 1;
    bool followRedirects = true;
    std::int64_t maxBytes = 0;
    AbortCheck abortCheck;
};

// The transfer behind TQHttpRequest::upload. `connectTimeout` bounds the
// connection (0: libcurl's default); a transfer that moves less than a byte
// per second for `stallTimeout` seconds (at least 1) is ended; one the abort
// check ends gives ABORTED.
int win_upload(const std::string& url, const std::string& filePath, std::string& response,
               TQVector<std::string>& headers, const TQHttpRequest::ProgressFunction& progress,
               int connectTimeout, int stallTimeout,
               const TQHttpRequest::AbortCheck& abortCheck = TQHttpRequest::AbortCheck());

}  // namespace quorlin

#endif

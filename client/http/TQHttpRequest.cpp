/*
 * Runs HTTP transfers, each on a curl_easy built for that call. perform sends an optional JSON
 * body in up to retryTimes attempts and keeps the answer in memory. upload hands off to win_upload
 * for a multipart POST, and download streams the body into filePath under an optional byte limit.
 * Every transfer uses the same helpers: TLS verification with the process-wide CA path, header
 * lines checked for CR, LF and NUL, and a transfer-info callback that reports progress and runs
 * the abort check. libcurl failures arrive as curl_easy_exception and become HttpErrorCode values
 * through mapCurlCode; win_upload instead tells only ABORTED apart.
 */
#include "client/http/TQHttpRequest.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>

#include "client/http/CurlEasy.h"
#include "foundation/TQCollector.h"
#include "foundation/TQCoreLog.h"
#include "foundation/TQUtils.h"

namespace quorlin {

namespace {

using curl::curl_easy;
using curl::curl_easy_exception;
using curl::curl_form;
using curl::curl_header;

// Only the web's own schemes, for a request and for any redirect it follows:
// an address or a Location from outside must not reach a local file or
// another protocol.
constexpr const char* kProtocols = "http,https";
// Used by download only: libcurl follows at most this many redirects.
constexpr long kMaxRedirects = 5;

// An upload has no overall limit; one that moves less than this many bytes
// per second for its stall time is ended.
constexpr long kUploadLowSpeedBytes = 1;

// The process-wide CA path. The mutex lets setCaFile and getCaFile run from any thread, and the
// function-local static is built on first use.
struct CaSetting {
    std::mutex mutex;
    std::string path;
};

CaSetting& caSetting() {
    static CaSetting value;
    return value;
}

// The status of the answer just read. libcurl takes whatever digits a status
// line holds; a number no HTTP status can be is no status to read.
int statusOf(curl_easy& easy) {
    const long status = easy.get_response_code();
    // Example: 404 is returned as it is, while 1234 gives REQUEST_FAILED.
    if (status >= 0 && status <= 999) return static_cast<int>(status);
    TQCoreLog::getInstance()->error() << "Http error: the answer's status line holds no HTTP status";
    return TQHttpRequest::REQUEST_FAILED;
}

// Peer and host verified always; a CA file, when set, instead of the system store.
void addTls(curl_easy& easy) {
    easy.add(CURLOPT_SSL_VERIFYPEER, 1L);
    easy.add(CURLOPT_SSL_VERIFYHOST, 2L);
    // Read for each transfer, so a setCaFile call takes effect on the next transfer that starts.
    const std::string caFile = TQHttpRequest::getCaFile();
    if (!caFile.empty()) easy.add(CURLOPT_CAINFO, caFile);
}

// The request's lines, in order, read under the list's lock; then any extra
// line. A line with CR, LF or NUL (a value no entry check saw, such as a
// stored token) fails the request before anything is sent.
void addHeaders(curl_easy& easy, curl_header& list, TQVector<std::string>& lines, const char* extra) {
    bool refused = false;
    // The lambda only records a refused line and stops; the exception is raised after synchronize
    // returns. Lines added before the refused one stay in `list`, which frees them.
    synchronize(&lines, [&] {
        for (const std::string& line : lines) {
            if (!TQHttpRequest::isHeaderValue(line)) {
                refused = true;
                return;
            }
            list.add(line);
        }
    });
    if (refused) throw curl_easy_exception(CURLE_BAD_FUNCTION_ARGUMENT, "quorlin::addHeaders");
    // `extra` skips the check; the callers here pass fixed literals.
    if (extra != nullptr) list.add(extra);
    // get() is null when no line was added, and then no header option is set.
    if (list.get() != nullptr) easy.add(CURLOPT_HTTPHEADER, list.get());
}

// What libcurl's transfer-info callback serves: the progress report and the
// abort check, either may be empty.
struct TransferWatch {
    const TQHttpRequest::ProgressFunction* progress;
    const TQHttpRequest::AbortCheck* abort;
};

// libcurl's transfer-info callback: ends the transfer when the abort check
// asks for it; else reports (download total, now) once a download size is
// known, or (upload total, now).
int watchTransfer(void* data, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                  curl_off_t uploadNow) {
    const auto& watch = *static_cast<const TransferWatch*>(data);
    // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
    // mapCurlCode and win_upload both turn into ABORTED.
    if (watch.abort && *watch.abort && (*watch.abort)()) return 1;
    if (!watch.progress || !*watch.progress || (downloadTotal == 0 && uploadTotal == 0)) return 0;
    const TQHttpRequest::ProgressFunction& progress = *watch.progress;
    // Example: download total 0 and upload total 500 with 200 sent calls progress(500, 200); once
    // a download total of 800 is known, progress(800, now) takes over.
    if (downloadTotal > 0)
        progress(static_cast<double>(downloadTotal), static_cast<double>(downloadNow));
    else
        progress(static_cast<double>(uploadTotal), static_cast<double>(uploadNow));
    return 0;
}

// The watch must outlive the transfer.
void addWatch(curl_easy& easy, const TransferWatch& watch) {
    // libcurl calls the transfer-info callback only while NOPROGRESS is off.
    easy.add(CURLOPT_NOPROGRESS, 0L);
    easy.add(CURLOPT_XFERINFOFUNCTION, &watchTransfer);
    // libcurl takes a non-const pointer, but watchTransfer only reads through it.
    easy.add(CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(&watch)));
}

std::string jsonBody(TQMap<std::string, TQAttributeValue>& params) {
    // Keys come out in the map's iteration order and are written under the map's lock; each value
    // writes its own JSON.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    synchronize(&params, [&] {
        for (const auto& [key, value] : params) {
            writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
            value.toJson(&writer);
        }
    });
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

TQHttpRequest::TQHttpRequest(const std::string& url, const TQVector<std::string>& headers,
                             const TQMap<std::string, TQAttributeValue>& params, int timeout)
    : url(url), headers(headers), params(params), timeout(timeout), connectTimeout(timeout / 2) {}

TQHttpRequest::TQHttpRequest(const std::string& url, const TQVector<std::string>& headers,
                             const std::string& filePath, int timeout)
    : url(url), filePath(filePath), headers(headers), timeout(timeout), connectTimeout(timeout / 2) {}

void TQHttpRequest::setRetryTimes(int n) {
    // 0 or less keeps the previous count, so perform always makes at least one attempt.
    if (n > 0) retryTimes = n;
}

void TQHttpRequest::setCaFile(const std::string& path) {
    CaSetting& setting = caSetting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    setting.path = path;
}

std::string TQHttpRequest::getCaFile() {
    CaSetting& setting = caSetting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    return setting.path;
}

// The cases follow the table in HttpErrorCode. Any code not listed gives REQUEST_FAILED, including
// the file-size refusal, which download checks for itself first.
int TQHttpRequest::mapCurlCode(int curlCode) {
    switch (curlCode) {
    case 7:
        return CONNECT_FAILED;
    case 28:
        return TIMEOUT;
    case 1:
    case 5:
    case 6:
    case 9:
    case 35:
    case 51:
    case 53:
    case 54:
    case 58:
    case 60:
    case 67:
    case 77:
    case 79:
        return UNREACHABLE;
    case 81:
        return TRY_AGAIN;
    case 42:
        return ABORTED;
    default:
        return REQUEST_FAILED;
    }
}

bool TQHttpRequest::isHeaderValue(const std::string& value) {
    // Built with length 3 so that the NUL is part of the searched set; a plain literal would end
    // at it.
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// An empty method sets no CURLOPT_CUSTOMREQUEST.
int TQHttpRequest::perform(std::string& response) { return perform(response, std::string()); }

int TQHttpRequest::perform(std::string& response, const std::string& method) {
    if (url.empty()) return INVALID_URL;
    int result = REQUEST_FAILED;
    // Logs one failure: its code, then every trace entry.
    auto fail = [&](const curl_easy_exception& e) {
        TQCoreLog::getInstance()->error() << "Http error code: " << static_cast<int>(e.get_code());
        result = mapCurlCode(e.get_code());
        for (const auto& [text, function] : e.get_traceback()) {
            TQCoreLog::getInstance()->error() << "Http error function: " << function << " error: " << text;
            errorDescription = text;
        }
    };
    std::ostringstream answer;
    try {
        // An answer past kMaxAnswerBytes ends in a write error, which reaches fail as
        // REQUEST_FAILED.
        curl_easy easy(answer, TQHttpRequest::kMaxAnswerBytes);
        easy.add(CURLOPT_URL, url);
        easy.add(CURLOPT_PROTOCOLS_STR, kProtocols);
        easy.add(CURLOPT_CONNECTTIMEOUT, connectTimeout);
        easy.add(CURLOPT_TIMEOUT, timeout);
        easy.add(CURLOPT_NOSIGNAL, 1L);
        if (!method.empty()) easy.add(CURLOPT_CUSTOMREQUEST, method);
        curl_header list;
        addHeaders(easy, list, headers, nullptr);
        if (params.size() > 0) {
            const std::string body = jsonBody(params);
            // The size is set before COPYPOSTFIELDS so that libcurl copies exactly body.size()
            // bytes. Because libcurl keeps its own copy, `body` may go out of scope before
            // perform.
            easy.add(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            easy.add(CURLOPT_COPYPOSTFIELDS, body);
        }
        addTls(easy);
        const TransferWatch watch{nullptr, &abortCheck};
        addWatch(easy, watch);
        // Example with retryTimes 3: a transport failure, then a 503 answer. The loop stops at the
        // second attempt, returns 503 and leaves that body in response.
        for (int attempt = 0; attempt < retryTimes; ++attempt) {
            // A failed attempt may have received part of an answer.
            answer.str(std::string());
            answer.clear();
            try {
                easy.perform();
                result = statusOf(easy);
                // An attempt with no readable status counts as failed: response stays untouched
                // and the next attempt runs.
                if (result == REQUEST_FAILED) continue;
                response = answer.str();
                break;
            } catch (const curl_easy_exception& e) {
                fail(e);
                // An abort ends all attempts; any other failure moves on to the next one.
                if (result == ABORTED) break;
            }
        }
    } catch (const curl_easy_exception& e) {
        // Set-up failures, such as a refused header line or option, land here before any attempt.
        fail(e);
    }
    return result;
}

int TQHttpRequest::upload(std::string& response, const ProgressFunction& progress) {
    // A missing file is refused before any handle is built.
    if (url.empty() || filePath.empty() || !fileExists(filePath)) return INVALID_URL;
    return win_upload(url, filePath, response, headers, progress, connectTimeout, timeout, abortCheck);
}

int TQHttpRequest::download(const ProgressFunction& progress) {
    TQStopwatch stopwatch;
    stopwatch.start();
    if (url.empty() || filePath.empty()) return INVALID_URL;
    // Opened before the handle, so an unwritable path costs no network. The file is truncated even
    // when the transfer then fails.
    std::ofstream file(filePath, std::ios::binary | std::ios::trunc);
    if (!file) {
        TQCoreLog::getInstance()->error() << "TQHttpRequest::download(): cannot write " << filePath;
        return REQUEST_FAILED;
    }
    const std::size_t limit =
        maxBytes > 0 ? static_cast<std::size_t>(maxBytes) : std::numeric_limits<std::size_t>::max();
    // Held outside the try so the catch can still ask whether the write callback hit the limit.
    std::unique_ptr<curl_easy> handle;
    try {
        handle = std::make_unique<curl_easy>(file, limit);
        curl_easy& easy = *handle;
        curl_header list;
        addHeaders(easy, list, headers, "Accept:application/octet-stream");
        // A length announced past the limit is refused before any byte.
        if (maxBytes > 0) easy.add(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
        easy.add(CURLOPT_CONNECTTIMEOUT, connectTimeout);
        easy.add(CURLOPT_TIMEOUT, timeout);
        const TransferWatch watch{&progress, &abortCheck};
        addWatch(easy, watch);
        easy.add(CURLOPT_NOSIGNAL, 1L);
        easy.add(CURLOPT_URL, url);
        easy.add(CURLOPT_PROTOCOLS_STR, kProtocols);
        easy.add(CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
        easy.add(CURLOPT_MAXREDIRS, kMaxRedirects);
        // Redirect targets are held to the same two schemes, for at most kMaxRedirects hops.
        easy.add(CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
        addTls(easy);
        easy.perform();
        const int status = statusOf(easy);
        // Closed before the size is read, so the measurement sees every flushed byte.
        file.close();
        stopwatch.stop();
        TQCollector::collectDownloadFileTime(stopwatch, getFileSize(filePath), url);
        return status;
    } catch (const curl_easy_exception& e) {
        file.close();
        for (const auto& [text, function] : e.get_traceback()) {
            TQCoreLog::getInstance()->error() << "Http function: " << function << " error: " << text;
            errorDescription = text;
        }
        // Example with setMaxBytes(1000): a 1500-byte body whose length is announced is refused
        // before any byte arrives. Otherwise the write callback cuts it at the chunk that would
        // pass 1000. Both give TOO_LARGE.
        if (e.get_code() == CURLE_FILESIZE_EXCEEDED || (handle && handle->limit_reached())) {
            errorDescription = "the file is larger than " + std::to_string(maxBytes) + " bytes";
            TQCoreLog::getInstance()->error() << "TQHttpRequest::download(): " << errorDescription;
            return TOO_LARGE;
        }
        // errorDescription keeps libcurl's text unless the size case above replaced it.
        return mapCurlCode(e.get_code());
    }
}

int win_upload(const std::string& url, const std::string& filePath, std::string& response,
               TQVector<std::string>& headers, const TQHttpRequest::ProgressFunction& progress,
               int connectTimeout, int stallTimeout, const TQHttpRequest::AbortCheck& abortCheck) {
    int result = TQHttpRequest::REQUEST_FAILED;
    std::ostringstream answer;
    // Declared before the handle so that it outlives the transfer, as addWatch requires.
    const TransferWatch watch{&progress, &abortCheck};
    try {
        curl_easy easy(answer, TQHttpRequest::kMaxAnswerBytes);
        addWatch(easy, watch);
        easy.add(CURLOPT_URL, url);
        easy.add(CURLOPT_PROTOCOLS_STR, kProtocols);
        curl_header list;
        addHeaders(easy, list, headers, "restrict-access:true");
        // Lives through perform, because libcurl reads the file while sending; it is destroyed
        // before the handle.
        curl_form form(easy);
        form.add_file("file", filePath, "application/octet-stream");
        easy.add(CURLOPT_MIMEPOST, form.get());
        easy.add(CURLOPT_NOSIGNAL, 1L);
        // A negative value goes to libcurl as 0.
        easy.add(CURLOPT_CONNECTTIMEOUT, connectTimeout > 0 ? connectTimeout : 0);
        easy.add(CURLOPT_LOW_SPEED_LIMIT, kUploadLowSpeedBytes);
        // A stall time of 0 or less becomes 1 second.
        easy.add(CURLOPT_LOW_SPEED_TIME, stallTimeout > 0 ? stallTimeout : 1);
        addTls(easy);
        easy.perform();
        result = statusOf(easy);
    } catch (const curl_easy_exception& e) {
        TQCoreLog::getInstance()->error() << "Http function: quorlin::win_upload error: "
                                          << curl_easy_strerror(e.get_code());
        // Only an abort is told apart; every other failure stays REQUEST_FAILED, and no error
        // description is recorded.
        if (e.get_code() == CURLE_ABORTED_BY_CALLBACK) result = TQHttpRequest::ABORTED;
    }
    // Set on failure too, when response holds whatever part of an answer arrived.
    response = answer.str();
    return result;
}

}  // namespace quorlin

/*
 * Tests TQHttpRequest end to end against the local HTTP server from the HttpTest fixture, and also
 * checks its settings, its curl-code mapping and urlEncode directly. Each request is built from a
 * URL, header lines, and either parameters (for perform) or a file path (for upload and download).
 * One transfer method is then called and its integer result is compared: HTTP statuses come back
 * as they are, and failures come back as negative codes. The fixture provides the server, a
 * temporary directory and the captured log lines, which many tests count to tell which failure
 * path ran. curl::testing::injectCode makes the next transfer fail with a chosen curl code.
 */
#include "client/http/TQHttpRequest.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "client/TQUrlEncode.h"
#include "fixtures/Files.h"
#include "fixtures/LoopbackEndpoints.h"
#include "HttpTestSupport.h"

using namespace quorlin;
using namespace quorlin::test;
using namespace std::chrono_literals;

namespace {

using Progress = std::vector<std::pair<double, double>>;

// Bytes that are no text: every byte value, repeated.
std::string binaryBytes(std::size_t size) {
    std::string bytes(size, '\0');
    // 131 is odd, so i * 131 covers all 256 byte values in each aligned block of 256 indexes, and
    // i / 256 shifts the pattern from block to block. For example, i = 1 gives 131, i = 2 gives
    // 262 & 0xFF = 6, and i = 256 gives 33537 & 0xFF = 1.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    return bytes;
}

// The lambda holds a reference, so the vector must outlive every transfer given this callback;
// each call appends one (total, now) pair.
TQHttpRequest::ProgressFunction recordInto(Progress& progress) {
    return [&progress](double total, double now) { progress.emplace_back(total, now); };
}

// The connect timeout follows from the overall one, as integer halving would: 20 gives 10 and 5
// gives 2. The retry count starts at one.
TEST(TQHttpRequestSettings, TimeoutsAndAttempts) {
    TQHttpRequest twenty("http://h/x", Lines{}, Params{}, 20);
    EXPECT_EQ(twenty.getTimeout(), 20);
    EXPECT_EQ(twenty.getConnectTimeout(), 10);
    EXPECT_EQ(twenty.getRetryTimes(), 1);
    TQHttpRequest five("http://h/x", Lines{}, std::string("/tmp/f"), 5);
    EXPECT_EQ(five.getConnectTimeout(), 2);
    // A zero or negative retry count leaves the count at one; the later 3 is kept as given.
    five.setRetryTimes(0);
    five.setRetryTimes(-3);
    EXPECT_EQ(five.getRetryTimes(), 1);
    five.setRetryTimes(3);
    EXPECT_EQ(five.getRetryTimes(), 3);
}

// Raw numbers are passed in rather than enum values. The refused-connection and timeout tests find
// 7 and 28 in the log, and InjectedCurlCodesMapLikeRealOnes expects the same results for named
// codes. The last row checks that 0 also lands on -2.
TEST(TQHttpRequestSettings, CurlCodesMapByNumber) {
    const std::pair<int, int> cases[] = {
        {7, -3},  {28, -4}, {1, -5},  {5, -5},  {6, -5},  {9, -5},  {35, -5}, {51, -5}, {53, -5}, {54, -5},
        {58, -5}, {60, -5}, {67, -5}, {77, -5}, {79, -5}, {81, -6}, {2, -2},  {18, -2}, {23, -2}, {47, -2},
        {52, -2}, {55, -2}, {56, -2}, {0, -2},
    };
    for (const auto& [code, expected] : cases) EXPECT_EQ(TQHttpRequest::mapCurlCode(code), expected) << code;
}

// Letters, digits and -_.~ pass through, and every other byte becomes %XX in uppercase hex, NUL
// and bytes above 0x7F included. A whole text of "." or ".." is encoded so it cannot act as a path
// dot segment. "..." and dots inside a longer text stay as they are, so "../x" gives "..%2Fx".
TEST(UrlEncodeTest, KeepsUnreservedButDotSegmentsAndEncodesEveryOtherByte) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"org#app", "org%23app"},
        {"a b/c?d=e&f+g%", "a%20b%2Fc%3Fd%3De%26f%2Bg%25"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {"a..b", "a..b"},
        {"../x", "..%2Fx"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("a\0b", 3), "a%00b"},
        {"\xFF\x7F", "%FF%7F"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(urlEncode(text), expected) << text;
}

using TQHttpRequestTest = HttpTest;

// Each call gets invalid input: an empty URL, an empty path, or an upload file that does not
// exist. Each is refused with -1 before any transfer starts.
TEST_F(TQHttpRequestTest, InvalidInputSendsNothing) {
    const std::string existing = dir.file("exists.bin");
    writeFile(existing, "x");
    const std::string url = server.url("/files");
    std::string response = "untouched";
    auto perform = [&](const std::string& u) {
        TQHttpRequest request(u, Lines{}, Params{{"k", TQAttributeValue("v")}}, 5);
        return request.perform(response, "POST");
    };
    auto upload = [&](const std::string& u, const std::string& path) {
        TQHttpRequest request(u, Lines{}, path, 5);
        return request.upload(response, nullptr);
    };
    auto download = [&](const std::string& u, const std::string& path) {
        TQHttpRequest request(u, Lines{}, path, 5);
        return request.download(nullptr);
    };
    EXPECT_EQ(perform(""), -1);
    EXPECT_EQ(upload("", existing), -1);
    EXPECT_EQ(upload(url, ""), -1);
    EXPECT_EQ(upload(url, dir.file("missing.bin")), -1);
    EXPECT_EQ(download("", dir.file("out.bin")), -1);
    EXPECT_EQ(download(url, ""), -1);
    // These checks show that nothing escaped the rejected calls: the response kept its old value,
    // no output file was created, the server saw no request and nothing was logged.
    EXPECT_EQ(response, "untouched");
    EXPECT_FALSE(platform::pathExists(dir.file("out.bin")));
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(logLines().empty());
}

// Statuses of 400 and above are returned as the result, not turned into negative codes. The body
// is kept in the response string for perform and in the file for download.
TEST_F(TQHttpRequestTest, ErrorStatusesAreAnswersNotFailures) {
    server.script("GET", "/missing", HttpReply::json(404, "{\"error\":\"not found\"}"));
    server.script("GET", "/broken", HttpReply::bytes(500, "server body"));
    std::string response;
    TQHttpRequest request(server.url("/missing"), Lines{}, Params{}, 5);
    EXPECT_EQ(request.perform(response), 404);
    EXPECT_EQ(response, "{\"error\":\"not found\"}");
    EXPECT_EQ(request.getErrorDescription(), "");

    TQHttpRequest download(server.url("/broken"), Lines{}, dir.file("body.bin"), 5);
    EXPECT_EQ(download.download(nullptr), 500);
    EXPECT_EQ(readFile(dir.file("body.bin")), "server body");
    EXPECT_EQ(countContaining(logLines(), "Http"), 0u);
}

// An answer kept in memory is bounded whatever its size on the wire; a
// download of the same size goes to its file whole.
TEST_F(TQHttpRequestTest, AnswersPastTheLimitFailWithoutGrowingMemory) {
    // An answer of exactly kMaxAnswerBytes is accepted whole; the same answer plus one byte fails.
    const std::string fits(TQHttpRequest::kMaxAnswerBytes, 'a');
    const std::string tooLong = fits + "b";
    server.script("GET", "/fits", HttpReply::bytes(200, fits));
    server.script("GET", "/long", HttpReply::bytes(200, tooLong));
    std::string response;
    TQHttpRequest fitting(server.url("/fits"), Lines{}, Params{}, 30);
    EXPECT_EQ(fitting.perform(response), 200);
    EXPECT_EQ(response.size(), fits.size());

    response = "untouched";
    TQHttpRequest longer(server.url("/long"), Lines{}, Params{}, 30);
    // The result is REQUEST_FAILED and the response still reads "untouched", so a partial answer
    // is never handed to the caller's string.
    EXPECT_EQ(longer.perform(response), TQHttpRequest::REQUEST_FAILED);
    EXPECT_EQ(response, "untouched");

    // The same oversized body is served as a file; download is not bound by kMaxAnswerBytes, so
    // every byte arrives.
    server.putFile("long", tooLong);
    TQHttpRequest download(server.url("/files/long"), Lines{}, dir.file("long.bin"), 30);
    EXPECT_EQ(download.download(nullptr), 200);
    EXPECT_EQ(readFile(dir.file("long.bin")).size(), tooLong.size());
}

TEST_F(TQHttpRequestTest, RefusedConnectionIsConnectFailed) {
    ClosedPort closed;
    std::string response = "untouched";
    TQHttpRequest request("http://127.0.0.1:" + std::to_string(closed.port()) + "/x", Lines{}, Params{}, 5);
    // The ClosedPort port refuses the connection. The result is CONNECT_FAILED and the description
    // is curl's own text for CURLE_COULDNT_CONNECT.
    EXPECT_EQ(request.perform(response), TQHttpRequest::CONNECT_FAILED);
    EXPECT_EQ(response, "untouched");
    EXPECT_EQ(request.getErrorDescription(), curl_easy_strerror(CURLE_COULDNT_CONNECT));
    const auto lines = logLines();
    // perform logs two lines for its failure: one with the curl code number and one naming the
    // failing call with curl's text.
    EXPECT_EQ(countContaining(lines, "Http error code: 7"), 1u);
    EXPECT_EQ(countContaining(lines, "Http error function: "), 1u);
    EXPECT_EQ(countContaining(lines, std::string("Http error function: curl::curl_easy::perform error: ") +
                                         curl_easy_strerror(CURLE_COULDNT_CONNECT)),
              1u);
}

TEST_F(TQHttpRequestTest, UnresolvableHostIsUnreachable) {
    const std::string url = "http://" + kUnresolvableHost + "/x";
    std::string response;
    TQHttpRequest request(url, Lines{}, Params{}, 5);
    // perform and download both map an unresolvable host to UNREACHABLE.
    EXPECT_EQ(request.perform(response), TQHttpRequest::UNREACHABLE);
    EXPECT_FALSE(request.getErrorDescription().empty());
    TQHttpRequest download(url, Lines{}, dir.file("out.bin"), 5);
    EXPECT_EQ(download.download(nullptr), TQHttpRequest::UNREACHABLE);
    // Only download logs with the prefix "Http function:". perform writes "Http error function:",
    // which this substring does not match, so the count is one.
    EXPECT_EQ(countContaining(logLines(), "Http function: curl::curl_easy::perform error: "), 1u);
}

TEST_F(TQHttpRequestTest, SlowAnswerTimesOut) {
    // The server holds the reply for 30 seconds while the request allows 1, so the transfer times
    // out. The single default attempt logs code 28 once.
    server.script("GET", "/slow", HttpReply::json(200, "late").after(30s));
    std::string response;
    TQHttpRequest request(server.url("/slow"), Lines{}, Params{}, 1);
    EXPECT_EQ(request.perform(response), TQHttpRequest::TIMEOUT);
    EXPECT_EQ(request.getErrorDescription(), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    EXPECT_EQ(countContaining(logLines(), "Http error code: 28"), 1u);
}

// A code injected for the next transfer takes the road of a real failure.
TEST_F(TQHttpRequestTest, InjectedCurlCodesMapLikeRealOnes) {
    // Each code is injected again before perform, download and upload, because one injection
    // covers one transfer.
    const std::pair<CURLcode, int> cases[] = {
        {CURLE_COULDNT_CONNECT, -3},   {CURLE_OPERATION_TIMEDOUT, -4}, {CURLE_COULDNT_RESOLVE_HOST, -5},
        {CURLE_PEER_FAILED_VERIFICATION, -5}, {CURLE_SSL_CONNECT_ERROR, -5}, {CURLE_AGAIN, -6},
        {CURLE_PARTIAL_FILE, -2},      {CURLE_GOT_NOTHING, -2},
    };
    server.putFile("f", "bytes");
    for (const auto& [code, expected] : cases) {
        const std::string text = curl_easy_strerror(code);
        std::string response = "untouched";
        curl::testing::injectCode(code);
        TQHttpRequest request(server.url("/echo"), Lines{}, Params{}, 5);
        EXPECT_EQ(request.perform(response), expected) << code;
        EXPECT_EQ(request.getErrorDescription(), text);
        EXPECT_EQ(response, "untouched");

        curl::testing::injectCode(code);
        TQHttpRequest download(server.url("/files/f"), Lines{}, dir.file("f"), 5);
        EXPECT_EQ(download.download(nullptr), expected) << code;
        EXPECT_EQ(download.getErrorDescription(), text);

        // An upload reports every failure alike.
        writeFile(dir.file("up"), "u");
        curl::testing::injectCode(code);
        TQHttpRequest upload(server.url("/files"), Lines{}, dir.file("up"), 5);
        // Whatever the code, upload returns REQUEST_FAILED instead of the mapped value.
        EXPECT_EQ(upload.upload(response, nullptr), TQHttpRequest::REQUEST_FAILED) << code;

        const auto lines = logLines();
        // The lines are cleared after each round, so every count of one belongs to this code. Only
        // one of the three transfers logs the code number. The three function lines differ by
        // prefix: perform writes "Http error function", download writes "Http function: curl::…"
        // and upload writes "Http function: quorlin::win_upload".
        EXPECT_EQ(countContaining(lines, "Http error code: " + std::to_string(code)), 1u) << code;
        EXPECT_EQ(countContaining(lines, "Http error function: curl::curl_easy::perform error: " + text), 1u);
        EXPECT_EQ(countContaining(lines, "Http function: curl::curl_easy::perform error: " + text), 1u);
        EXPECT_EQ(countContaining(lines, "Http function: quorlin::win_upload error: " + text), 1u);
        callback.lines.clear();
    }
    // None of the failed transfers reached the server, not even the download of the stored file.
    EXPECT_EQ(server.requestCount(), 0u);
    // Only the counted transfers fail.
    std::string response;
    TQHttpRequest after(server.url("/echo"), Lines{}, Params{}, 5);
    // The injections have been used up, so a plain request afterwards succeeds.
    EXPECT_EQ(after.perform(response), 200);
}

TEST_F(TQHttpRequestTest, MethodFollowsMethodAndParameters) {
    // With no explicit method, empty parameters give GET and any parameters give POST; an explicit
    // method is used as given. Parameters go out as a JSON object with keys sorted, so b, a, c in
    // gives a, b, c out. Quotes are escaped with a backslash and string vectors become arrays.
    const struct Case {
        std::string method;
        Params params;
        std::string sentMethod;
        std::string sentBody;
    } cases[] = {
        {"", Params{}, "GET", ""},
        {"", Params{{"b", TQAttributeValue("x")}, {"a", TQAttributeValue(1)}, {"c", TQAttributeValue(true)}},
         "POST", "{\"a\":1,\"b\":\"x\",\"c\":true}"},
        {"PUT", Params{}, "PUT", ""},
        {"PUT", Params{{"name", TQAttributeValue("n\"1")}}, "PUT", "{\"name\":\"n\\\"1\"}"},
        {"DELETE", Params{}, "DELETE", ""},
        {"DELETE", Params{{"ids", TQAttributeValue(std::vector<std::string>{"a", "b"})}}, "DELETE",
         "{\"ids\":[\"a\",\"b\"]}"},
    };
    for (const Case& c : cases) {
        server.clearRequests();
        std::string response;
        // Header lines written as "Name:value", with no space, arrive split into name and value.
        TQHttpRequest request(server.url("/echo"), Lines{"Accept:application/json", "Authorization:Bearer t1"},
                              c.params, 5);
        EXPECT_EQ(c.method.empty() ? request.perform(response) : request.perform(response, c.method), 200);
        ASSERT_EQ(server.requestCount(), 1u) << c.sentMethod;
        const RecordedRequest sent = server.requests()[0];
        EXPECT_EQ(sent.method, c.sentMethod);
        EXPECT_EQ(sent.body, c.sentBody) << c.sentMethod;
        // /echo answers with the request body, so the response matches what was sent.
        EXPECT_EQ(response, c.sentBody);
        EXPECT_EQ(sent.header("Accept"), "application/json");
        EXPECT_EQ(sent.header("Authorization"), "Bearer t1");
    }
}

// The first attempt receives part of an answer, then times out; the second
// completes, and its answer alone is the response. No third attempt.
TEST_F(TQHttpRequestTest, RetryStartsEachAttemptWithAnEmptyAnswer) {
    // The first reply sends 6 bytes and then stalls for 30 seconds, past the 1-second limit. That
    // gives code 28 and a second attempt.
    server.script("GET", "/flaky", HttpReply::json(200, "stale-partial-answer").cut(6, 30s));
    server.script("GET", "/flaky", HttpReply::json(201, "fresh"));
    server.script("GET", "/flaky", HttpReply::json(202, "third"));
    std::string response;
    TQHttpRequest request(server.url("/flaky"), Lines{}, Params{}, 1);
    request.setRetryTimes(3);
    // The result is 201 with "fresh" alone, not "stale-fresh", so the answer is emptied before
    // each attempt.
    EXPECT_EQ(request.perform(response), 201);
    EXPECT_EQ(response, "fresh");
    // Only two requests arrive although three are allowed, so a success ends the retries.
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(countContaining(logLines(), "Http error code: 28"), 1u);
}

TEST_F(TQHttpRequestTest, UploadSendsOneFilePart) {
    // 300 KiB is 307200 bytes holding every byte value, so any change to binary content would fail
    // the comparison.
    const std::string bytes = binaryBytes(300 * 1024);
    writeFile(dir.file("upload.bin"), bytes);
    std::string response;
    Progress progress;
    TQHttpRequest request(server.url("/files"), Lines{"Authorization:Bearer t2"}, dir.file("upload.bin"), 40);
    EXPECT_EQ(request.upload(response, recordInto(progress)), 200);

    ASSERT_EQ(server.requestCount(), 1u);
    const RecordedRequest sent = server.requests()[0];
    EXPECT_EQ(sent.method, "POST");
    // upload adds restrict-access: true to the caller's header lines.
    EXPECT_EQ(sent.header("restrict-access"), "true");
    EXPECT_EQ(sent.header("Authorization"), "Bearer t2");
    ASSERT_EQ(sent.parts.size(), 1u);
    EXPECT_EQ(sent.parts[0].name, "file");
    // The part's filename is the last component of the local path, without its directory.
    EXPECT_EQ(sent.parts[0].filename, "upload.bin");
    EXPECT_EQ(sent.parts[0].contentType, "application/octet-stream");
    EXPECT_TRUE(sent.parts[0].content == bytes);
    // upload returns the server's answer in response, here naming the stored file file-1.
    EXPECT_NE(response.find("\"uuid\":\"file-1\""), std::string::npos) << response;
    EXPECT_TRUE(server.storedFile("file-1") == bytes);

    // (total, now): the upload's total covers the file, now never passes it
    // and reaches it.
    ASSERT_FALSE(progress.empty());
    bool sawWholeUpload = false;
    for (const auto& [total, now] : progress) {
        EXPECT_LE(now, total);
        // total may exceed the file size because the request body can be larger than the file
        // alone. An entry whose now equals total marks the whole upload as sent.
        if (total >= static_cast<double>(bytes.size()) && now == total) sawWholeUpload = true;
    }
    EXPECT_TRUE(sawWholeUpload);
}

// An upload has no overall limit, but one that stops moving ends.
TEST_F(TQHttpRequestTest, StalledUploadEnds) {
    writeFile(dir.file("small.bin"), "abc");
    // The reply is held for 30 seconds against a 1-second setting.
    server.script("POST", "/files", HttpReply::json(200, "{}").after(30s));
    std::string response;
    TQHttpRequest request(server.url("/files"), Lines{}, dir.file("small.bin"), 1);
    // The upload fails as REQUEST_FAILED and logs curl's timeout text under the upload prefix.
    EXPECT_EQ(request.upload(response, nullptr), TQHttpRequest::REQUEST_FAILED);
    EXPECT_EQ(countContaining(logLines(), std::string("Http function: quorlin::win_upload error: ") +
                                              curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)),
              1u);
}

TEST_F(TQHttpRequestTest, DownloadWritesExactBytes) {
    // 256 KiB + 7 is 262151 bytes, an odd size, so a lost or doubled tail would show.
    const std::string bytes = binaryBytes(256 * 1024 + 7);
    server.putFile("blob", bytes);
    writeFile(dir.file("out.bin"), std::string(1024 * 1024, 'o'));  // truncated first
    Progress progress;
    TQHttpRequest request(server.url("/files/blob"), Lines{"Authorization:Bearer t3"}, dir.file("out.bin"), 10);
    EXPECT_EQ(request.download(recordInto(progress)), 200);
    EXPECT_TRUE(readFile(dir.file("out.bin")) == bytes);
    const RecordedRequest sent = server.requests()[0];
    // download sends Accept: application/octet-stream by itself, alongside the caller's headers.
    EXPECT_EQ(sent.header("Accept"), "application/octet-stream");
    EXPECT_EQ(sent.header("Authorization"), "Bearer t3");
    ASSERT_FALSE(progress.empty());
    // The last progress pair reports the whole body, (262151, 262151).
    EXPECT_EQ(progress.back(), std::make_pair(static_cast<double>(bytes.size()), static_cast<double>(bytes.size())));
}

TEST_F(TQHttpRequestTest, DownloadBrokenOffLeavesThePartialFile) {
    const std::string bytes = binaryBytes(64 * 1024);
    // The reply is cut after 32768 of its 65536 bytes.
    server.script("GET", "/files/{id}", HttpReply::bytes(200, bytes).cut(32 * 1024));
    TQHttpRequest request(server.url("/files/half"), Lines{}, dir.file("half.bin"), 10);
    EXPECT_LT(request.download(nullptr), 0);
    EXPECT_FALSE(request.getErrorDescription().empty());
    // The failed download leaves the received bytes in the file rather than deleting it.
    EXPECT_TRUE(readFile(dir.file("half.bin")) == bytes.substr(0, 32 * 1024));
    EXPECT_EQ(countContaining(logLines(), "Http function: curl::curl_easy::perform error: "), 1u);
}

// A download's limit holds in the transfer: a body that announces more is
// refused before it comes, one sent in chunks is cut off as it passes the
// limit, so the file never holds more.
TEST_F(TQHttpRequestTest, DownloadPastItsLimitIsCutOffAsTheBytesArrive) {
    constexpr std::size_t kLimit = 256 * 1024;
    const std::string bytes = binaryBytes(4 * 1024 * 1024);
    struct Case {
        const char* name;
        HttpReply reply;
        std::size_t limit;
        int result;
        std::size_t written;  // at most
    };
    // If the body announces more than the limit, it is refused and the file stays empty. Chunked
    // 64 KiB pieces 1 ms apart are cut once they pass the limit. Exactly the limit is accepted. A
    // limit of 0 means none, so all 4 MiB arrive.
    const std::vector<Case> cases = {
        {"announced", HttpReply::bytes(200, bytes), kLimit, TQHttpRequest::TOO_LARGE, 0},
        {"chunked", HttpReply::bytes(200, bytes).paced(64 * 1024, 1ms, true), kLimit, TQHttpRequest::TOO_LARGE,
         kLimit},
        {"exactly the limit, chunked", HttpReply::bytes(200, bytes.substr(0, kLimit)).paced(64 * 1024, 1ms, true),
         kLimit, 200, kLimit},
        {"no limit", HttpReply::bytes(200, bytes), 0, 200, bytes.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.script("GET", "/files/{id}", c.reply);
        TQHttpRequest request(server.url("/files/big"), Lines{}, dir.file("big.bin"), 10);
        request.setMaxBytes(static_cast<std::int64_t>(c.limit));
        EXPECT_EQ(request.download(nullptr), c.result);
        const std::string written = readFile(dir.file("big.bin"));
        // Whatever the result, the file is a prefix of the body and is never longer than the
        // case's bound.
        EXPECT_LE(written.size(), c.written);
        EXPECT_TRUE(written == bytes.substr(0, written.size()));
        if (c.result == TQHttpRequest::TOO_LARGE) {
            EXPECT_EQ(request.getErrorDescription(), "the file is larger than 262144 bytes");
        } else {
            // For successful cases the bound is also the exact size.
            EXPECT_EQ(written.size(), c.written);
        }
    }
}

TEST_F(TQHttpRequestTest, DownloadFollowsOnlyAFewWebRedirects) {
    server.putFile("blob", "the bytes");
    // A relative Location on the same server is followed, and the download ends with 200 and the
    // file's bytes.
    server.route("GET", "/moved", [](const RecordedRequest&) {
        return HttpReply::json(302, "").header("Location", "/files/blob");
    });
    server.route("GET", "/elsewhere", [](const RecordedRequest&) {
        return HttpReply::json(302, "").header("Location", "file:///etc/hostname");
    });
    server.route("GET", "/loop", [](const RecordedRequest&) {
        return HttpReply::json(302, "").header("Location", "/loop");
    });
    const struct Case {
        std::string target;
        int result;
        std::string file;
    } cases[] = {
        {"/moved", 200, "the bytes"},
        {"/elsewhere", TQHttpRequest::UNREACHABLE, ""},
        {"/loop", TQHttpRequest::REQUEST_FAILED, ""},
    };
    for (const Case& c : cases) {
        TQHttpRequest request(server.url(c.target), Lines{}, dir.file("r.bin"), 10);
        EXPECT_EQ(request.download(nullptr), c.result) << c.target;
        EXPECT_EQ(readFile(dir.file("r.bin")), c.file) << c.target;
    }
    // The redirect loop reaches /loop at most six times before download gives up with
    // REQUEST_FAILED.
    EXPECT_LE(server.requestsTo("/loop").size(), 6u);
    // perform never follows.
    std::string response;
    TQHttpRequest request(server.url("/moved"), Lines{}, Params{}, 5);
    // perform does not follow the redirect and returns the 302 itself.
    EXPECT_EQ(request.perform(response), 302);
}

TEST_F(TQHttpRequestTest, OnlyWebSchemesAreFetched) {
    writeFile(dir.file("local.txt"), "local secret");
    std::string response;
    TQHttpRequest request("file://" + dir.file("local.txt"), Lines{}, Params{}, 5);
    EXPECT_EQ(request.perform(response), TQHttpRequest::UNREACHABLE);
    EXPECT_EQ(response, "");
    TQHttpRequest download("file://" + dir.file("local.txt"), Lines{}, dir.file("copy.txt"), 5);
    EXPECT_EQ(download.download(nullptr), TQHttpRequest::UNREACHABLE);
    EXPECT_EQ(readFile(dir.file("copy.txt")), "");
}

TEST_F(TQHttpRequestTest, HttpsVerifiesThePeer) {
    // A bound, not a pace: a TLS handshake under the sanitizers on a loaded
    // machine can take seconds.
    constexpr int kTlsLimit = 30;
    // Each server built with true serves TLS under its own certificate, so other.pem does not
    // verify secure.
    LocalHttpServer secure(true);
    secure.putFile("blob", "secure bytes");
    writeFile(dir.file("upload.bin"), "up");
    const std::string caFile = dir.file("ca.pem");
    writeFile(caFile, secure.certificatePem());
    LocalHttpServer other(true);
    writeFile(dir.file("other.pem"), other.certificatePem());

    // Without a CA file (the system store) and with another server's
    // certificate, the peer is refused and nothing is asked.
    for (const std::string& ca : {std::string(), dir.file("other.pem")}) {
        // setCaFile is static, so this choice applies to all the requests that follow, not to a
        // single instance.
        TQHttpRequest::setCaFile(ca);
        std::string response;
        TQHttpRequest request(secure.url("/echo"), Lines{}, Params{}, kTlsLimit);
        EXPECT_EQ(request.perform(response), TQHttpRequest::UNREACHABLE) << ca;
        TQHttpRequest download(secure.url("/files/blob"), Lines{}, dir.file("d.bin"), kTlsLimit);
        EXPECT_EQ(download.download(nullptr), TQHttpRequest::UNREACHABLE) << ca;
        TQHttpRequest upload(secure.url("/files"), Lines{}, dir.file("upload.bin"), kTlsLimit);
        // A refused peer gives UNREACHABLE for perform and download but REQUEST_FAILED for upload.
        EXPECT_EQ(upload.upload(response, nullptr), TQHttpRequest::REQUEST_FAILED) << ca;
    }
    // Verification fails before any request is sent.
    EXPECT_EQ(secure.requestCount(), 0u);

    // With the server's own certificate as the CA file, all three transfers succeed.
    TQHttpRequest::setCaFile(caFile);
    std::string response;
    TQHttpRequest request(secure.url("/echo"), Lines{}, Params{{"a", TQAttributeValue(1)}}, kTlsLimit);
    EXPECT_EQ(request.perform(response), 200);
    EXPECT_EQ(response, "{\"a\":1}");
    TQHttpRequest download(secure.url("/files/blob"), Lines{}, dir.file("d.bin"), kTlsLimit);
    EXPECT_EQ(download.download(nullptr), 200);
    EXPECT_EQ(readFile(dir.file("d.bin")), "secure bytes");
    TQHttpRequest upload(secure.url("/files"), Lines{}, dir.file("upload.bin"), kTlsLimit);
    EXPECT_EQ(upload.upload(response, nullptr), 200);
}

// Transfers that carry a token and a password, failing and succeeding:
// neither reaches a log line, a log file or standard error.
TEST_F(TQHttpRequestTest, NoSecretIsLoggedOrPrinted) {
    // The secrets carry a distinctive marker, so a search of the output cannot miss them.
    const std::string token = "tok-4f1c9e-SECRET";
    const std::string password = "pw-77a1-SECRET";
    const Lines headers{"Authorization:Bearer " + token};
    const Params params{{"username", TQAttributeValue("u")}, {"password", TQAttributeValue(password)}};
    writeFile(dir.file("upload.bin"), "payload");
    ClosedPort closed;
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port());

    ::testing::internal::CaptureStderr();
    std::string response;
    // Each kind of transfer runs against the live server and against the refused port, so both
    // success and failure output is searched; the results themselves are ignored.
    for (const std::string& base : {server.baseUrl(), refused}) {
        TQHttpRequest perform(base + "/echo", headers, params, 5);
        perform.perform(response, "POST");
        TQHttpRequest upload(base + "/files", headers, dir.file("upload.bin"), 5);
        upload.upload(response, nullptr);
        TQHttpRequest download(base + "/files/file-1", headers, dir.file("down.bin"), 5);
        download.download(nullptr);
    }
    // The injected TLS error adds that failure path to the output being searched.
    curl::testing::injectCode(CURLE_SSL_CONNECT_ERROR);
    TQHttpRequest injected(server.url("/echo"), headers, params, 5);
    injected.perform(response);
    const std::string printed = ::testing::internal::GetCapturedStderr();

    // Only the live perform reached /echo; the injected one was stopped before sending.
    EXPECT_EQ(server.requestsTo("/echo").size(), 1u);
    EXPECT_EQ(printed.find("Authorization"), std::string::npos) << printed;
    const std::string logged = allLogText();
    // Code 7 in the log proves the refused transfers were logged, so the absence checks below
    // cover real failure output.
    EXPECT_NE(logged.find("Http error code: 7"), std::string::npos);
    EXPECT_EQ(logged.find(token), std::string::npos);
    EXPECT_EQ(logged.find(password), std::string::npos);
    // Not even the header name is logged, let alone its value.
    EXPECT_EQ(logged.find("Authorization"), std::string::npos);
}

}  // namespace

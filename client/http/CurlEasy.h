#ifndef QUORLIN_CLIENT_HTTP_CURLEASY_H
#define QUORLIN_CLIENT_HTTP_CURLEASY_H

#include <curl/curl.h>

#include <cstddef>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// A thin object layer over libcurl's easy and mime interfaces: handles and
// lists that free themselves, and failures as exceptions that carry the
// libcurl code and where it happened. Nothing here logs.
namespace quorlin::curl {

// A libcurl failure: the code, and a trace of (libcurl's text for the code,
// name of the failing function) pairs, innermost first.
class curl_easy_exception : public std::runtime_error {
public:
    using Trace = std::vector<std::pair<std::string, std::string>>;

    curl_easy_exception(CURLcode code, const std::string& function);

    CURLcode get_code() const { return mCode; }
    const Trace& get_traceback() const { return mTrace; }

private:
    CURLcode mCode;
    Trace mTrace;
};

// A list of request header lines ("Name:value").
class curl_header {
public:
    curl_header() = default;
    ~curl_header();
    curl_header(const curl_header&) = delete;
    curl_header& operator=(const curl_header&) = delete;

    // Throws curl_easy_exception (CURLE_OUT_OF_MEMORY) when libcurl cannot
    // take the line.
    void add(const std::string& line);
    // The libcurl list; null while no line was added.
    curl_slist* get() const { return mList; }

private:
    curl_slist* mList = nullptr;
};

// One easy handle whose received body bytes go to an output stream (a text
// buffer or a file). The handle and the stream must outlive each transfer.
class curl_easy {
public:
    // Runs libcurl's process-wide set-up first, once per process. A transfer
    // whose body grows past limit bytes ends with a write error: a body kept
    // in memory is bounded whatever the server sends.
    explicit curl_easy(std::ostream& sink, std::size_t limit = std::numeric_limits<std::size_t>::max());
    ~curl_easy();
    curl_easy(const curl_easy&) = delete;
    curl_easy& operator=(const curl_easy&) = delete;

    // Sets one option. Integral values go to libcurl as long, as its integer
    // options expect; pointers, texts and callbacks as they are. Throws
    // curl_easy_exception when libcurl refuses the option.
    template <class T>
    void add(CURLoption option, T value) {
        if constexpr (std::is_integral_v<T> || std::is_enum_v<T>)
            check(curl_easy_setopt(mCurl, option, static_cast<long>(value)), "curl::curl_easy::add");
        else
            check(curl_easy_setopt(mCurl, option, value), "curl::curl_easy::add");
    }
    void add(CURLoption option, const std::string& value) { add(option, value.c_str()); }

    // Runs the transfer. Throws curl_easy_exception with the trace entry
    // "curl::curl_easy::perform" on any libcurl failure.
    void perform();
    // The last answer's HTTP status (CURLINFO_RESPONSE_CODE).
    long get_response_code();
    // Whether the last transfer ended because its body passed the limit.
    bool limit_reached() const { return mLimitReached; }

    CURL* get_curl() const { return mCurl; }

private:
    static size_t write(char* data, size_t size, size_t count, void* handle);
    static void check(CURLcode code, const char* function);

    CURL* mCurl = nullptr;
    std::ostream& mSink;
    const std::size_t mLimit;
    std::size_t mWritten = 0;
    bool mLimitReached = false;
};

// A multipart form (MIME) that belongs to one easy handle.
class curl_form {
public:
    explicit curl_form(const curl_easy& easy);
    ~curl_form();
    curl_form(const curl_form&) = delete;
    curl_form& operator=(const curl_form&) = delete;

    // One part named `name` whose content libcurl reads from `path` while
    // sending, declared as `contentType`.
    void add_file(const std::string& name, const std::string& path, const std::string& contentType);
    curl_mime* get() const { return mMime; }

private:
    curl_mime* mMime = nullptr;
};

}  // namespace quorlin::curl

#endif

/*
 * Wraps libcurl handles in owning objects and turns every failing libcurl code into a
 * curl_easy_exception. A curl_easy registers its static write callback with itself as the user
 * pointer, so received bytes reach its stream and are counted against its limit. perform resets
 * that count, then consults the process-wide injection state before libcurl runs. libcurl's global
 * set-up is done by the first handle built. A curl_form's MIME structure is created from one
 * handle and freed by the form.
 */
#include "client/http/CurlEasy.h"

#include <mutex>
#include <optional>

#include "client/http/CurlTestSeam.h"

namespace quorlin::curl {

namespace {

// libcurl's global set-up is not to run beside other libcurl calls, so it
// runs once, before the first handle exists. It is never undone: handles may
// live until the process ends.
void globalInit() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)result;
}

// Shared by every thread: the mutex guards the injected code and how many performs still take it.
struct Injection {
    std::mutex mutex;
    CURLcode code = CURLE_OK;
    int remaining = 0;
};

Injection& injection() {
    static Injection value;
    return value;
}

std::optional<CURLcode> takeInjectedCode() {
    Injection& state = injection();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.remaining <= 0) return std::nullopt;
    // Example: injectCode(code, 2) makes the next two performs throw `code`, and the third reaches
    // libcurl.
    --state.remaining;
    return state.code;
}

}  // namespace

namespace testing {

void injectCode(CURLcode code, int transfers) {
    Injection& state = injection();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.code = code;
    // A negative count is stored as 0, which ends the injection.
    state.remaining = transfers > 0 ? transfers : 0;
}

void clearInjectedCode() { injectCode(CURLE_OK, 0); }

}  // namespace testing

curl_easy_exception::curl_easy_exception(CURLcode code, const std::string& function)
    : std::runtime_error(curl_easy_strerror(code)), mCode(code), mTrace{{curl_easy_strerror(code), function}} {}

curl_header::~curl_header() { curl_slist_free_all(mList); }

void curl_header::add(const std::string& line) {
    // On failure libcurl returns null and leaves the old list intact, so mList is replaced only on
    // success and the destructor still frees every line.
    curl_slist* grown = curl_slist_append(mList, line.c_str());
    if (grown == nullptr) throw curl_easy_exception(CURLE_OUT_OF_MEMORY, "curl::curl_header::add");
    mList = grown;
}

curl_easy::curl_easy(std::ostream& sink, std::size_t limit) : mSink(sink), mLimit(limit) {
    globalInit();
    mCurl = curl_easy_init();
    if (mCurl == nullptr) throw curl_easy_exception(CURLE_FAILED_INIT, "curl::curl_easy::curl_easy");
    // The handle can be neither copied nor moved, so the `this` passed as write data stays valid
    // for the handle's whole life.
    add(CURLOPT_WRITEFUNCTION, &curl_easy::write);
    add(CURLOPT_WRITEDATA, static_cast<void*>(this));
}

curl_easy::~curl_easy() { curl_easy_cleanup(mCurl); }

size_t curl_easy::write(char* data, size_t size, size_t count, void* handle) {
    auto& self = *static_cast<curl_easy*>(handle);
    const size_t bytes = size * count;
    // A short count makes libcurl end the transfer with a write error.
    if (bytes > self.mLimit - self.mWritten) {
        self.mLimitReached = true;
        return 0;
    }
    self.mWritten += bytes;
    self.mSink.write(data, static_cast<std::streamsize>(bytes));
    return self.mSink ? bytes : 0;
}

void curl_easy::check(CURLcode code, const char* function) {
    if (code != CURLE_OK) throw curl_easy_exception(code, function);
}

void curl_easy::perform() {
    // Reset for each transfer, so limit_reached describes only this one.
    mWritten = 0;
    mLimitReached = false;
    if (const std::optional<CURLcode> injected = takeInjectedCode())
        throw curl_easy_exception(*injected, "curl::curl_easy::perform");
    check(curl_easy_perform(mCurl), "curl::curl_easy::perform");
}

long curl_easy::get_response_code() {
    long code = 0;
    check(curl_easy_getinfo(mCurl, CURLINFO_RESPONSE_CODE, &code), "curl::curl_easy::get_info");
    return code;
}

curl_form::curl_form(const curl_easy& easy) : mMime(curl_mime_init(easy.get_curl())) {
    if (mMime == nullptr) throw curl_easy_exception(CURLE_OUT_OF_MEMORY, "curl::curl_form::curl_form");
}

curl_form::~curl_form() { curl_mime_free(mMime); }

void curl_form::add_file(const std::string& name, const std::string& path, const std::string& contentType) {
    curl_mimepart* part = curl_mime_addpart(mMime);
    if (part == nullptr) throw curl_easy_exception(CURLE_OUT_OF_MEMORY, "curl::curl_form::add");
    CURLcode code = curl_mime_name(part, name.c_str());
    if (code == CURLE_OK) code = curl_mime_filedata(part, path.c_str());
    if (code == CURLE_OK) code = curl_mime_type(part, contentType.c_str());
    if (code != CURLE_OK) throw curl_easy_exception(code, "curl::curl_form::add");
}

}  // namespace quorlin::curl

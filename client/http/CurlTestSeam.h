#ifndef QUORLIN_CLIENT_HTTP_CURLTESTSEAM_H
#define QUORLIN_CLIENT_HTTP_CURLTESTSEAM_H

#include <curl/curl.h>

// For tests only (never exported): makes coming transfers fail with a chosen
// libcurl code, so that failures a loopback server cannot cause (try again,
// a time-out without waiting it out) take the same road as real ones: the
// same mapping, log lines and error description. No network is touched by a
// transfer that takes an injected code.
namespace quorlin::curl::testing {

// The next `transfers` calls of curl_easy::perform, in any thread, fail with
// `code` before anything is sent. Replaces an earlier injection; a count of
// 0 or less, like clearInjectedCode, ends it.
void injectCode(CURLcode code, int transfers = 1);
void clearInjectedCode();

}  // namespace quorlin::curl::testing

#endif

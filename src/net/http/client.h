// net/http/ holds one request on one connection and what comes back: the client handle and
// its options (client, with the request set-up in client_request.cpp and the old library's
// names in client_compat.h), what a request has seen (transfer.h, response_head.h), the
// header block read (response) with the standard reason phrases (status_phrase), the time
// limits (limits.h), the platform's TLS choice (system_tls) and a proxy's sign-in on a
// request (proxy_auth). It knows nothing of the download above it: a body goes to the sink
// its owner gives (Transfer::take_body).
//
// This file: the HTTP client handle, the options every request shares, and the time limits.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "net/http/transfer.h"
#include "settings.h"
#include "utils/error.h"

namespace net {

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct HeaderListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

// Initialises the client library once per process; the first call's settings decide
// whether the platform's TLS library is used.
void InitClientOnce(const Settings& settings);

// The error for an option that the client library refused: it names the option.
utils::Error OptionError(const char* name, CURLcode rc);

// Sets one option of the handle; name is the option's own name, for the error.
template <typename T>
utils::Error SetOption(CURL* curl, CURLoption option, const char* name, T value) {
  const CURLcode rc = curl_easy_setopt(curl, option, value);
  return rc == CURLE_OK ? utils::Error() : OptionError(name, rc);
}

// Sets the options that stay the same for every request of a chain; the callbacks report
// into t, and the client's own error texts go to error_buffer. Fails, naming the option,
// when the client library refuses one that the download needs.
utils::Error SetCommonOptions(CURL* curl, const Settings& settings, Transfer* t,
                              char* error_buffer);

// Readies curl and t for one request: the one place where a request's address, proxy ("" for
// none; chosen by ProxyFor in net/segments.h) and range are set; the range
// asked is "N-" or "N-M", none when empty. A range is asked only if the file is unchanged
// (If-Range: validator), and never in a compressed form, whose bytes would not be the file's.
utils::Error SetUpRequest(CURL* curl, Transfer* t, const std::string& url, const std::string& proxy,
                          const std::string& range, const std::string& validator,
                          HeaderList* headers);

// Readies t's timing for the next request of the chain, to url through proxy ("" for none).
void StartRequest(Transfer* t, const std::string& url, const std::string& proxy);

// "GET <url>: cause", or with the proxy named (never its credentials) when one was used.
utils::Error RequestError(const std::string& url, const std::string& proxy,
                          const std::string& cause);

// "<what> for 60 s", in milliseconds when the limit is no whole number of seconds.
std::string LimitCause(const char* what, std::chrono::milliseconds limit);

// The client's own error text for rc, or the library's generic one.
std::string CurlCause(CURLcode rc, const char* error_buffer);

}  // namespace net

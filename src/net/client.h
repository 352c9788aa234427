// The HTTP client handle: the options every request shares, and the connection time limits.
#pragma once

#include <curl/curl.h>

#include <string>

#include "net/transfer.h"
#include "settings.h"
#include "utils/error.h"

namespace net {

// Initialises the client library once per process.
void InitClientOnce();

// Sets the options that stay the same for every request of a chain; the callbacks report
// into t, and the client's own error texts go to error_buffer.
void SetCommonOptions(CURL* curl, const Settings& settings, Transfer* t, char* error_buffer);

// Readies t's connection timing for the next request of the chain.
void StartRequest(Transfer* t);

// "GET <url>: cause", or with the proxy named (never its credentials) when one was used.
utils::Error RequestError(const std::string& url, const std::string& proxy,
                          const std::string& cause);

// The client's own error text for rc, or the library's generic one.
std::string CurlCause(CURLcode rc, const char* error_buffer);

}  // namespace net

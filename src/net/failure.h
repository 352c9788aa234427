// What kind of failure ended a request: one that may pass if tried again, or not.
#pragma once

#include <curl/curl.h>

#include <string>

#include "net/http/transfer.h"

namespace net {

// The longest wait granted when a server names one in seconds (Retry-After).
inline constexpr int kLongestRetryAfterSeconds = 60;

// The statuses of a server that is busy or failed for the moment.
bool PassingStatus(long code);

// A Retry-After in seconds, up to the longest wait granted; -1 for none, or for a date.
int RetryAfterSeconds(const std::string& value);

// True when a connection was made and then dropped, reset or went silent before the answer
// came. A proxy that answered its tunnel request with an error has refused, not dropped.
bool DroppedBeforeTheAnswer(CURL* curl, CURLcode rc);

// True when the name of the server or proxy did not resolve, or no connection could be made
// to it; not when a proxy refused its tunnel.
bool Unreachable(CURL* curl, CURLcode rc);

// True when the request t (on curl, ended with rc) did not get through the first hop of its
// way, the proxy or, without one, the server, so that the next entry of an automatic
// configuration's list is tried: its name did not resolve, the connection was refused or not
// made in time (the connection failures that Chromium's CanFalloverToNextProxy in
// net/http/proxy_fallback.cc passes over), or the proxy answered the tunnel request with a
// 5xx, as squid does when it cannot connect onward itself (ERR_CONNECT_FAIL with 503 Service
// Unavailable in src/tunnel.cc). A 407, or another refusal of the proxy's own such as a 403,
// is no such failure: a company's configuration may block a site that way, which is why
// Chromium stopped passing over a refused tunnel at all (crbug.com/680837).
bool CannotReach(CURL* curl, CURLcode rc, const Transfer& t);

}  // namespace net

// What kind of failure ended a request: one that may pass if tried again, or not.
#pragma once

#include <curl/curl.h>

#include <string>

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

}  // namespace net

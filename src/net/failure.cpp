// What kind of failure ended a request: one that may pass if tried again, or not.
#include "net/failure.h"

#include <algorithm>
#include <cstdlib>

namespace net {

bool PassingStatus(long code) {
  return code == 408 || code == 429 || code == 500 || code == 502 || code == 503 || code == 504;
}

int RetryAfterSeconds(const std::string& value) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  // More digits than the longest wait has is more than it, whatever they say.
  if (value.size() > 4) {
    return kLongestRetryAfterSeconds;
  }
  return std::min(static_cast<int>(std::strtol(value.c_str(), nullptr, 10)),
                  kLongestRetryAfterSeconds);
}

bool DroppedBeforeTheAnswer(CURL* curl, CURLcode rc) {
  long proxy_code = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &proxy_code);
  if (proxy_code >= 300) {
    return false;
  }
  return rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
         rc == CURLE_HTTP2_STREAM || rc == CURLE_OPERATION_TIMEDOUT;
}

bool Unreachable(CURL* curl, CURLcode rc) {
  long proxy_code = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &proxy_code);
  return proxy_code < 300 && (rc == CURLE_COULDNT_RESOLVE_HOST ||
                              rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT);
}

bool CannotReach(CURL* curl, CURLcode rc, const Transfer& t) {
  long proxy_code = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &proxy_code);
  if (proxy_code >= 500) {
    return true;
  }
  // The time limit for the connection ran out before a socket reached its peer.
  const bool not_connected_in_time =
      !t.connected && (!t.timeout.empty() || rc == CURLE_OPERATION_TIMEDOUT);
  return Unreachable(curl, rc) || (proxy_code < 300 && not_connected_in_time);
}

}  // namespace net

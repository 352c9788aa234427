// The download with its time limits open to change, for tests that cannot wait for the real ones.
#pragma once

#include <chrono>
#include <string>

#include "settings.h"
#include "utils/error.h"

namespace net {

// How long each phase of setting up a connection may take. Waiting for the response and
// reading the body have no limit.
struct HttpLimits {
  // Name lookup and connect.
  std::chrono::milliseconds connect{30000};
  // The TLS handshake (and a proxy tunnel's set-up) once connected.
  std::chrono::milliseconds handshake{10000};
};

// extractDownloadFile with the given limits.
utils::Error downloadWithLimits(const std::string& url, const std::string& path,
                                const Settings& settings, const HttpLimits& limits);

}  // namespace net

// The download with its time limits open to change, for tests that cannot wait for the real ones.
#pragma once

#include <string>

#include "net/limits.h"
#include "settings.h"
#include "utils/error.h"

namespace net {

// extractDownloadFile with the given limits.
utils::Error downloadWithLimits(const std::string& url, const std::string& path,
                                const Settings& settings, const HttpLimits& limits);

}  // namespace net

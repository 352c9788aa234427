// The download with its time limits open to change, for tests that cannot wait for the real
// ones, and the warnings of an interrupted download.
#pragma once

#include <string>

#include "net/http/limits.h"
#include "settings.h"
#include "utils/error.h"

namespace net {

// extractDownloadFile with the given limits.
utils::Error downloadWithLimits(const std::string& url, const std::string& path,
                                const Settings& settings, const HttpLimits& limits);

// The warning before a wait: how much of the file is held, why the attempt ended, and when
// the next of the attempts starts.
void WarnInterrupted(const std::string& url, const std::string& path, const std::string& cause,
                     int wait_seconds, int next_attempt, int attempts);

// The line for a download that Ctrl-C (or SIGTERM, SIGHUP) ends: what is kept, where, and
// that the next run carries on from there. None once the file is complete.
std::string KeptWarning(const std::string& url, const std::string& path);

}  // namespace net

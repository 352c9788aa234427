// What the download tests share: one download with its output captured, and the settings
// that trust a loopback server.
#include "download_util.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace testutil {

Outcome Fetch(const std::string& url, const std::string& path, const Settings& settings,
              const net::HttpLimits& limits) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Outcome o;
  o.error = net::downloadWithLimits(url, path, settings, limits);
  o.log = StripTimestamps(testing::internal::GetCapturedStderr());
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

Settings Trusting(const testserver::HttpsServer& server) {
  Settings settings;
  settings.CaFile = server.CaFile();
  settings.DownloadWaitSecond = kWaitSecond;
  return settings;
}

}  // namespace testutil

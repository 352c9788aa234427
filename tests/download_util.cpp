// What the download tests share: one download with its output captured, and the settings
// that trust a loopback server.
#include "download_util.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <zlib.h>

#include <random>

#include "test_util.h"
#include "utils/text.h"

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

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) {
    c = static_cast<char>(gen() & 0xff);
  }
  return out;
}

std::string Gzip(const std::string& plain) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Settings Trusting(const testserver::HttpsServer& server) {
  Settings settings;
  settings.CaFile = server.CaFile();
  settings.DownloadWaitSecond = kWaitSecond;
  return settings;
}

Settings Several(const testserver::HttpsServer& server) {
  Settings settings = Trusting(server);
  settings.SeveralConnectionsFrom = 1 << 20;
  settings.SmallestPart = 256 << 10;
  return settings;
}

std::optional<net::Span> AskedPart(const testserver::Request& r) {
  const std::string header = r.Header("Range");
  std::string_view range = header;
  net::Span span;
  std::int64_t last = 0;
  if (!range.starts_with("bytes=")) {
    return std::nullopt;
  }
  range.remove_prefix(6);
  if (!utils::TakeNumber(&range, &span.first) || !range.starts_with('-')) {
    return std::nullopt;
  }
  range.remove_prefix(1);
  if (!utils::TakeNumber(&range, &last) || !range.empty()) {
    return std::nullopt;
  }
  span.end = last + 1;
  return span;
}

std::string UserAgent() {
  // Appended piece by piece: GCC 12 at -O1 warns falsely (-Warray-bounds) on the chain of +.
  std::string agent = "nebrix-installer/";
  agent.append(ProgramVersion)
      .append(" libcurl/")
      .append(curl_version_info(CURLVERSION_NOW)->version);
  return agent;
}

}  // namespace testutil

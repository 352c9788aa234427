// Tests for the end of a download over several connections: a slow or stalled connection
// does not hold it up, and a server busy for one attempt is asked over every connection in
// the next.
#include <gtest/gtest.h>

#include "download_util.h"
#include "https_server.h"
#include "net/parts/range_plan.h"
#include "test_util.h"

namespace {

using testserver::HttpsServer;
using testserver::RangeFile;
using testserver::Request;
using testutil::AskedPart;
using testutil::Fetch;
using testutil::Outcome;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::int64_t kRate = 4 * kMiB;

// One connection far slower than the others, or one that stops sending part way: the
// others take its part over, below the least part size too, and the download ends without
// waiting for it. The stall limit is set far beyond the test's own time-out, so a download
// that waited for it would not end in time.
TEST(DownloadTailTest, SlowOrStalledConnectionDoesNotHoldUpTheEnd) {
  testutil::NoProxyEnv env;
  constexpr size_t kSize = 8 * kMiB;
  const std::string body = testutil::RandomBytes(kSize, 31);
  net::HttpLimits limits;
  limits.stall = std::chrono::minutes(10);
  struct Case {
    const char* name;
    std::vector<std::int64_t> rates;
    std::vector<RangeFile::Fault> faults;
  } cases[] = {
      // The second answer, a part of 2 MiB, comes at 1/20 of the others' pace.
      {"slow", {kRate, kRate / 20}, {}},
      // The answer for the last part stops after its first MiB; the first answer, which
      // asks the whole file, stops long before the fault meant for it.
      {"stalled", {}, {{kSize - 1, false}, {kSize - kMiB, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    RangeFile file;
    file.body = body;
    file.etag = "\"v1\"";
    file.rate = kRate;
    file.rates = c.rates;
    file.faults = c.faults;
    server.AddRangeFile("/file", file);
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");
    Settings settings = testutil::Trusting(server);
    settings.SeveralConnectionsFrom = kMiB;
    settings.SmallestPart = 2 * kMiB;  // no part of 2 MiB is split by the usual rule
    settings.HandOverAfter = std::chrono::milliseconds(300);
    settings.SplitTailFrom = std::chrono::milliseconds(200);
    Outcome o = Fetch(server.Url("/file"), target, settings, limits);
    ASSERT_FALSE(o.error) << o.error.text();
    EXPECT_TRUE(testutil::ReadFile(target) == body);
    EXPECT_EQ(o.log.find("[WARN]"), std::string::npos) << o.log;

    // Some part below the least size was asked from the end of one asked before it.
    std::vector<net::Span> parts;
    for (const Request& r : server.Requests("/file")) {
      if (std::optional<net::Span> p = AskedPart(r)) {
        parts.push_back(*p);
      }
    }
    bool taken_over = false;
    for (size_t i = 0; i < parts.size(); ++i) {
      for (size_t j = i + 1; j < parts.size(); ++j) {
        taken_over |= parts[j].first > parts[i].first && parts[j].end == parts[i].end &&
                      parts[j].size() < settings.SmallestPart;
      }
    }
    EXPECT_TRUE(taken_over);
    // Nothing was fetched twice but what a connection brought past a part's new end.
    EXPECT_LE(server.BodyBytes("/file"), static_cast<std::int64_t>(kSize) + 3 * kMiB / 4);
  }
}

// A server busy for the other connections of one attempt: the next attempt asks over every
// connection again.
TEST(DownloadTailTest, FewerConnectionsHoldForOneAttempt) {
  testutil::NoProxyEnv env;
  constexpr size_t kSize = 4 * kMiB;
  const std::string body = testutil::RandomBytes(kSize, 32);
  HttpsServer server;
  RangeFile file;
  file.body = body;
  file.etag = "\"v1\"";
  file.rate = kRate;
  file.refusals = {{503, "Service Unavailable", ""},
                   {503, "Service Unavailable", ""},
                   {503, "Service Unavailable", ""}};
  file.refusals_from = 1;
  // The first answer, alone after the refusals, is cut at a quarter of the file, and the
  // server is away for a while: the connection opened in its place is refused too, which
  // ends the attempt. The attempts after it start 10, 30 and 70 ms later.
  file.faults = {{kSize / 4, false, std::chrono::milliseconds(50)}};
  server.AddRangeFile("/file", file);
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");
  Outcome o = Fetch(server.Url("/file"), target, testutil::Several(server));
  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_TRUE(testutil::ReadFile(target) == body);
  EXPECT_NE(o.log.find("[WARN] Download interrupted at 1.00 of 4.00 MB: "), std::string::npos)
      << o.log;
  // The second attempt resumed, and asked parts over three more connections.
  const std::vector<Request> asked = server.Requests("/file");
  size_t resumed = asked.size();
  for (size_t i = 1; i < asked.size() && resumed == asked.size(); ++i) {
    if (asked[i].Header("Range") == "bytes=" + std::to_string(kSize / 4) + "-") {
      resumed = i;
    }
  }
  ASSERT_LT(resumed, asked.size());
  int parts = 0;
  for (size_t i = resumed + 1; i < asked.size(); ++i) {
    parts += AskedPart(asked[i]).has_value();
  }
  EXPECT_GE(parts, 3) << o.log;
}

}  // namespace

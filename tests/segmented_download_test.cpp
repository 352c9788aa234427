// Tests for a large download over several connections: the share-out, the fallbacks, the
// record of held ranges and resuming from it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <thread>

#include <gtest/gtest.h>

#include "download_util.h"
#include "https_server.h"
#include "net/download.h"
#include "net/parts/part_record.h"
#include "test_util.h"
#include "utils/interrupt.h"
#include "utils/text.h"

namespace {

using testserver::HttpsServer;
using testserver::RangeFile;
using testserver::Request;
using testutil::AskedPart;
using testutil::Fetch;
using testutil::Outcome;
using testutil::Several;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// The file of these tests, and a cap on each connection that makes one connection take
// about a second for it.
constexpr size_t kSize = 4 * kMiB;
constexpr std::int64_t kRate = 4 * kMiB;
const char kEtag[] = "\"v1\"";

RangeFile Served(const std::string& body, std::int64_t rate = kRate) {
  RangeFile file;
  file.body = body;
  file.etag = kEtag;
  file.rate = rate;
  return file;
}

std::string Mb(std::int64_t bytes) {
  return utils::Sprintf("%.2f", static_cast<double>(bytes) / utils::BytesPerMB);
}

// The log of a download that went over connections connections, with lines between.
std::string SeveralLog(size_t size, int connections, const std::string& target,
                       const std::string& between = "") {
  return "[INFO] Total size: " + Mb(static_cast<std::int64_t>(size)) + " MB\n" +
         "[INFO] Downloading over " + std::to_string(connections) + " connections\n" + between +
         "[INFO] Successfully downloaded " + Mb(static_cast<std::int64_t>(size)) + " MB to " +
         target + "\n";
}

// Fetches /file from server to target over several connections, and checks that it holds
// body afterwards.
Outcome FetchWhole(const HttpsServer& server, const std::string& target, const std::string& body,
                   const Settings& settings) {
  Outcome o = Fetch(server.Url("/file"), target, settings);
  EXPECT_FALSE(o.error) << o.error.text();
  EXPECT_TRUE(testutil::ReadFile(target) == body);
  return o;
}
Outcome FetchWhole(const HttpsServer& server, const std::string& target, const std::string& body) {
  return FetchWhole(server, target, body, Several(server));
}

// The bytes a connection may bring past the end of its part before it stops.
constexpr std::int64_t kOvershoot = 256 << 10;

TEST(DownloadSegmentedTest, FourConnectionsBringTheFileWhole) {
  testutil::NoProxyEnv env;
  HttpsServer server;
  const std::string body = testutil::RandomBytes(kSize);
  server.AddRangeFile("/file", Served(body));
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");
  Outcome o = FetchWhole(server, target, body);
  EXPECT_FALSE(testutil::Exists(target + ".part"));
  EXPECT_FALSE(testutil::Exists(target + ".part.info"));
  EXPECT_EQ(o.log, SeveralLog(kSize, 4, target));

  // The first request asks for the file; each other one for a part of it, if unchanged.
  const std::vector<Request> asked = server.Requests("/file");
  ASSERT_GE(asked.size(), 4U);
  EXPECT_EQ(asked[0].Header("Range"), "");
  for (size_t i = 1; i < asked.size(); ++i) {
    EXPECT_TRUE(AskedPart(asked[i])) << asked[i].Header("Range");
    EXPECT_EQ(asked[i].Header("If-Range"), kEtag);
    EXPECT_EQ(asked[i].Header("Accept-Encoding"), "identity");
  }
  EXPECT_LE(server.BodyBytes("/file"), static_cast<std::int64_t>(kSize) + 3 * kOvershoot);
  // One progress line, of every byte held.
  EXPECT_NE(o.out.find("Downloaded: 4.00/4.00 MB (100.0%)"), std::string::npos) << o.out;
}

TEST(DownloadSegmentedTest, SlowConnectionsPartIsShared) {
  testutil::NoProxyEnv env;
  HttpsServer server;
  const std::string body = testutil::RandomBytes(kSize, 11);
  RangeFile file = Served(body);
  file.rates = {kRate, 256 << 10};  // the first part asked is slow
  server.AddRangeFile("/file", file);
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");
  Outcome o = FetchWhole(server, target, body);

  // Some part was asked from the middle of one asked before: its back half, taken over.
  std::vector<net::Span> parts;
  for (const Request& r : server.Requests("/file")) {
    if (std::optional<net::Span> p = AskedPart(r)) {
      parts.push_back(*p);
    }
  }
  bool stolen = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    for (size_t j = i + 1; j < parts.size(); ++j) {
      stolen |= parts[j].first > parts[i].first && parts[j].end == parts[i].end;
    }
  }
  EXPECT_TRUE(stolen);
}

TEST(DownloadSegmentedTest, ServerThatAllowsFewerConnections) {
  testutil::NoProxyEnv env;
  const std::string body = testutil::RandomBytes(kSize, 3);
  struct Case {
    const char* name;
    RangeFile::Answer answer;
    std::vector<RangeFile::Refusal> refusals;  // after the first request
    int left;                                  // connections that go on
  } cases[] = {
      {"200 to a range", RangeFile::Answer::kIgnoreRange, {}, 1},
      {"429 once", RangeFile::Answer::kHonour, {{429, "Too Many Requests", ""}}, 3},
      {"503 twice",
       RangeFile::Answer::kHonour,
       {{503, "Service Unavailable", ""}, {503, "Service Unavailable", ""}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    RangeFile file = Served(body);
    file.answer = c.answer;
    file.refusals = c.refusals;
    file.refusals_from = 1;
    server.AddRangeFile("/file", file);
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");
    Outcome o = FetchWhole(server, target, body);
    EXPECT_EQ(o.log, SeveralLog(kSize, 4, target,
                                "[INFO] The server allows fewer connections; going on with " +
                                    std::to_string(c.left) + ".\n"));
    // What was asked of the connections turned away is fetched once, by the others.
    EXPECT_LE(server.BodyBytes("/file"), static_cast<std::int64_t>(kSize) + 3 * kOvershoot);
  }
}

TEST(DownloadSegmentedTest, OneConnectionWhereSeveralDoNotFit) {
  testutil::NoProxyEnv env;
  const std::string body = testutil::RandomBytes(kSize, 5);
  struct Case {
    const char* name;
    bool accept_ranges;
    std::string etag;
    size_t size;
  } cases[] = {
      {"no Accept-Ranges", false, kEtag, kSize},
      {"no validator", true, "", kSize},
      {"under the least size", true, kEtag, kMiB - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    RangeFile file = Served(body.substr(0, c.size), 0);
    file.accept_ranges = c.accept_ranges;
    file.etag = c.etag;
    server.AddRangeFile("/file", file);
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");
    Outcome o = FetchWhole(server, target, body.substr(0, c.size));
    EXPECT_EQ(server.Hits("/file"), 1);
    EXPECT_EQ(o.log.find("connections"), std::string::npos) << o.log;
  }

  // A compressed answer: its length says nothing of the file's.
  HttpsServer server;
  server.AddRoute("/file", [&](const Request&, testserver::Connection& conn) {
    conn.Respond(200, "OK",
                 {{"Content-Encoding", "gzip"}, {"Accept-Ranges", "bytes"}, {"ETag", kEtag}},
                 testutil::Gzip(body));
  });
  testutil::TempDir dir;
  FetchWhole(server, dir.Join("file.bin"), body);
  EXPECT_EQ(server.Hits("/file"), 1);
}

// The file changes while it is fetched: the answers begun before go on with the old
// version, those after bring the new one. The file ends up one version whole, never a mix.
TEST(DownloadSegmentedTest, FileChangedOnTheServerIsNeverMixed) {
  testutil::NoProxyEnv env;
  HttpsServer server;
  const std::string old_body = testutil::RandomBytes(kSize, 1);
  const std::string new_body = testutil::RandomBytes(kSize, 2);
  RangeFile file = Served(old_body);
  file.rates = {kRate, kMiB};  // a slow part, for the others to ask a share of later
  server.AddRangeFile("/file", file);
  std::atomic<bool> done{false};
  std::thread change([&] {
    while (!done && server.BodyBytes("/file") < static_cast<std::int64_t>(kMiB / 2)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    RangeFile changed = Served(new_body);
    changed.etag = "\"v2\"";
    server.AddRangeFile("/file", changed);
  });
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");
  Outcome o = Fetch(server.Url("/file"), target, Several(server));
  done = true;
  change.join();
  ASSERT_FALSE(o.error) << o.error.text();
  const std::string got = testutil::ReadFile(target);
  EXPECT_TRUE(got == old_body || got == new_body);
  EXPECT_NE(o.log.find("[INFO] The server's copies differ; going on with "), std::string::npos)
      << o.log;
  // The connections that met the new version asked again only a few times.
  EXPECT_LE(server.Hits("/file"), 2 * (4 + DifferingAnswers));
}

TEST(DownloadSegmentedTest, PartCutOrStalledIsFetchedOnceMore) {
  testutil::NoProxyEnv env;
  const std::string body = testutil::RandomBytes(kSize, 9);
  net::HttpLimits limits;
  limits.stall = std::chrono::milliseconds(300);
  for (const bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stalled" : "cut");
    HttpsServer server;
    RangeFile file = Served(body);
    // The first answer, which asks everything, meets the first fault but stops long before
    // it; the second is in the last quarter.
    const size_t at = kSize - kSize / 8;
    file.faults = {{kSize - 1, false}, {at, stall}};
    server.AddRangeFile("/file", file);
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");
    Outcome o = Fetch(server.Url("/file"), target, Several(server), limits);
    ASSERT_FALSE(o.error) << o.error.text();
    EXPECT_TRUE(testutil::ReadFile(target) == body);
    // No attempt was lost: the others carried on.
    EXPECT_EQ(o.log, SeveralLog(kSize, 4, target));
    // The rest of the part is asked from where it stopped; nothing before it again.
    bool refetched = false;
    for (const Request& r : server.Requests("/file")) {
      std::optional<net::Span> p = AskedPart(r);
      refetched |= p && p->first == static_cast<std::int64_t>(at);
    }
    EXPECT_TRUE(refetched);
    EXPECT_LE(server.BodyBytes("/file"), static_cast<std::int64_t>(kSize) + 3 * kOvershoot);
  }
}

TEST(DownloadSegmentedTest, ThroughTheConnectProxy) {
  HttpsServer server;
  const std::string body = testutil::RandomBytes(kSize, 4);
  server.AddRangeFile("/file", Served(body));
  testserver::ProxyStandIn proxy;
  testutil::NoProxyEnv none;
  testutil::ScopedEnv env("HTTPS_PROXY", proxy.Url());
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");
  Outcome o = FetchWhole(server, target, body);
  // The environment's proxy is named by no line of its own.
  EXPECT_EQ(o.log, SeveralLog(kSize, 4, target));
  // One tunnel for each connection.
  const std::vector<std::string> lines = proxy.RequestLines();
  EXPECT_GE(lines.size(), 4U);
  for (const std::string& line : lines) {
    EXPECT_EQ(line, "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1");
  }
  // Every request names the client, the parts' and the proxy's tunnels too.
  const std::string agent = testutil::UserAgent();
  for (const Request& r : server.Requests("/file")) {
    EXPECT_EQ(r.Header("User-Agent"), agent) << r.Header("Range");
  }
  for (const std::string& head : proxy.RequestHeads()) {
    EXPECT_NE(head.find("\r\nUser-Agent: " + agent + "\r\n"), std::string::npos) << head;
  }
}

// A partial file and its record as an earlier run left them: the bytes of held from body,
// zeros elsewhere up to the last of them.
void LeavePartial(const std::string& target, const std::string& url, const std::string& body,
                  std::optional<std::vector<net::Span>> held, std::int64_t prefix = 0) {
  std::string part;
  if (held) {
    part.assign(static_cast<size_t>(held->back().end), '\0');
    for (const net::Span& s : *held) {
      part.replace(static_cast<size_t>(s.first), static_cast<size_t>(s.size()),
                   body.substr(static_cast<size_t>(s.first), static_cast<size_t>(s.size())));
    }
  } else {
    part = body.substr(0, static_cast<size_t>(prefix));
  }
  testutil::WriteFile(target + ".part", part);
  testutil::WriteFile(
      target + ".part.info",
      net::FormatPartRecord({url, kEtag, static_cast<std::int64_t>(body.size()), held}));
}

TEST(DownloadSegmentedTest, ResumesEveryRangeMissing) {
  testutil::NoProxyEnv env;
  const std::string body = testutil::RandomBytes(kSize, 6);
  struct Case {
    const char* name;
    std::optional<std::vector<net::Span>> held;
    std::int64_t prefix;  // held by a record of one connection
    std::string first_range;
    std::int64_t held_bytes;
  } cases[] = {
      {"several ranges",
       std::vector<net::Span>{{0, kMiB}, {2 * kMiB, 2 * kMiB + kMiB / 2}, {3 * kMiB, 3 * kMiB + 1}},
       0, "bytes=1048576-", kMiB + kMiB / 2 + 1},
      {"a range not at the start", std::vector<net::Span>{{kMiB, 2 * kMiB}}, 0, "bytes=0-", kMiB},
      {"a record of one connection", std::nullopt, kMiB + kMiB / 2, "bytes=1572864-",
       kMiB + kMiB / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    server.AddRangeFile("/file", Served(body));
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");
    LeavePartial(target, server.Url("/file"), body, c.held, c.prefix);
    Outcome o = FetchWhole(server, target, body);
    const std::vector<Request> asked = server.Requests("/file");
    ASSERT_GE(asked.size(), 2U);
    EXPECT_EQ(asked[0].Header("Range"), c.first_range);
    EXPECT_EQ(asked[0].Header("If-Range"), kEtag);
    EXPECT_NE(o.log.find("[INFO] Resuming download at " + Mb(c.held_bytes) + " MB of 4.00 MB\n"),
              std::string::npos)
        << o.log;
    EXPECT_NE(o.log.find("[INFO] Downloading over "), std::string::npos) << o.log;
    // Only what was missing came again.
    EXPECT_LE(server.BodyBytes("/file"),
              static_cast<std::int64_t>(kSize) - c.held_bytes + 3 * kOvershoot);
  }
}

// Runs the download in a child process, with its output on the null device and, as the
// program has, the interrupt handler installed; the test ends it with a signal.
pid_t DownloadInChild(const HttpsServer& server, const std::string& target,
                      const Settings& settings) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(30);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    utils::HandleInterruptions();
    net::downloadWithLimits(server.Url("/file"), target, settings, {});
    ::_exit(0);
  }
  return child;
}

// The record lists what is held, after a kill as well: a rerun carries on from there.
TEST(DownloadSegmentedTest, KilledDownloadResumesFromItsRecord) {
  testutil::NoProxyEnv env;
  HttpsServer server;
  const std::string body = testutil::RandomBytes(kSize, 8);
  server.AddRangeFile("/file", Served(body, kRate / 4));
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");
  Settings settings = Several(server);
  settings.RecordEvery = std::chrono::milliseconds(100);
  const pid_t child = DownloadInChild(server, target, settings);
  ASSERT_GE(child, 0);
  // Killed once the record holds more than one range.
  utils::Result<net::PartRecord> record;
  for (int i = 0; i < 1000; ++i) {
    record = net::ReadPartRecord(target + ".part.info");
    if (!record.error && record.value.held && record.value.held->size() > 1) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(record.error) << record.error.text();
  ASSERT_TRUE(record.value.held && record.value.held->size() > 1);
  // What the record holds as the kill left it.
  record = net::ReadPartRecord(target + ".part.info");
  ASSERT_FALSE(record.error) << record.error.text();
  const std::int64_t missing =
      static_cast<std::int64_t>(kSize) - net::SpanBytes(*record.value.held);
  const size_t before = server.Requests("/file").size();
  const std::int64_t sent_before = server.BodyBytes("/file");

  Outcome o = FetchWhole(server, target, body, settings);
  const std::vector<Request> asked = server.Requests("/file");
  ASSERT_GT(asked.size(), before + 1);
  EXPECT_FALSE(asked[before].Header("Range").empty());
  EXPECT_NE(o.log.find("[INFO] Downloading over "), std::string::npos) << o.log;
  // The rerun fetched only what the record did not hold.
  EXPECT_LE(server.BodyBytes("/file") - sent_before, missing + 3 * kOvershoot);
}

// A Ctrl-C brings the record up to what is held before the run ends, however little time
// has passed since the last one.
TEST(DownloadSegmentedTest, InterruptedDownloadRecordsWhatItHolds) {
  testutil::NoProxyEnv env;
  HttpsServer server;
  const std::string body = testutil::RandomBytes(kSize, 9);
  server.AddRangeFile("/file", Served(body, kRate / 4));
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");
  Settings settings = Several(server);
  settings.RecordEvery = std::chrono::hours(1);
  settings.RecordEveryBytes = std::int64_t{1} << 40;
  const pid_t child = DownloadInChild(server, target, settings);
  ASSERT_GE(child, 0);
  // Interrupted once several connections have brought a quarter of the file.
  for (int i = 0; i < 1000; ++i) {
    if (server.Requests("/file").size() > 1 &&
        server.BodyBytes("/file") >= static_cast<std::int64_t>(kSize / 4)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGINT);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  utils::Result<net::PartRecord> record = net::ReadPartRecord(target + ".part.info");
  ASSERT_FALSE(record.error) << record.error.text();
  ASSERT_TRUE(record.value.held);
  const std::int64_t held = net::SpanBytes(*record.value.held);
  EXPECT_GT(held, 0);
  const std::int64_t sent_before = server.BodyBytes("/file");
  EXPECT_LE(held, sent_before);

  Outcome o = FetchWhole(server, target, body, settings);
  // The rerun fetched only what the record did not hold.
  EXPECT_LE(server.BodyBytes("/file") - sent_before,
            static_cast<std::int64_t>(kSize) - held + 3 * kOvershoot)
      << o.log;
}

TEST(DownloadSegmentedTest, RecordOfHeldRanges) {
  net::PartRecord record{"https://example.com/a.ova", kEtag, 100,
                         std::vector<net::Span>{{0, 10}, {20, 100}}};
  const std::string text = net::FormatPartRecord(record);
  EXPECT_EQ(text, "url https://example.com/a.ova\netag \"v1\"\nlength 100\nheld 0-9 20-99\n");
  utils::Result<net::PartRecord> back = net::ParsePartRecord(text);
  ASSERT_FALSE(back.error) << back.error.text();
  EXPECT_EQ(back.value.held, record.held);
  // A record of one connection holds no list; an empty list holds nothing.
  EXPECT_FALSE(net::ParsePartRecord("url x\nvalidator y\nlength 5\n").value.held);
  EXPECT_EQ(net::ParsePartRecord("url x\nvalidator y\nlength 5\nheld\n").value.held,
            std::vector<net::Span>{});

  const char* broken[] = {
      "url x\nvalidator y\nlength 100\nheld 0-9 5-20\n",   // overlapping
      "url x\nvalidator y\nlength 100\nheld 20-29 0-9\n",  // out of order
      "url x\nvalidator y\nlength 100\nheld 0-9 10-19\n",  // touching: written as one
      "url x\nvalidator y\nlength 100\nheld 9-0\n",        // backwards
      "url x\nvalidator y\nlength 100\nheld 0-100\n",      // past the end
      "url x\nvalidator y\nlength 100\nheld 0-9,20-29\n",  // another separator
      "url x\nvalidator y\nlength 100\nheld 0-9\nheld\n",  // twice
      "url x\nvalidator y\nlength 100\nheld 0-",           // cut short
      // a last byte that no end can follow
      "url x\nvalidator y\nlength 9223372036854775807\nheld 5-9223372036854775807\n",
  };
  for (const char* t : broken) {
    EXPECT_TRUE(net::ParsePartRecord(t).error) << t;
  }
}

}  // namespace

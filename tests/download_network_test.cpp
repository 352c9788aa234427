// Tests for downloads over a network that comes and goes: a server that is unreachable for a
// while after a cut, and a server or proxy that takes the request and does not answer.
#include <atomic>
#include <chrono>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download_util.h"
#include "https_server.h"
#include "net/download_internal.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using testserver::Connection;
using testserver::HttpsServer;
using testserver::Request;
using testutil::Fetch;
using testutil::Outcome;
using testutil::Trusting;

constexpr size_t kSize = size_t{256} << 10;

// A body whose bytes differ from one position to the next, so that a piece resumed from the
// wrong byte shows.
std::string Body() {
  std::string body(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) {
    body[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  }
  return body;
}

testserver::RangeFile Served(const std::string& body) {
  testserver::RangeFile file;
  file.body = body;
  file.etag = "\"v1\"";
  return file;
}

// The warnings of a log, one per wait, each without its line end.
std::vector<std::string> Warnings(const std::string& log) {
  std::vector<std::string> found;
  for (size_t at = log.find("[WARN] "); at != std::string::npos; at = log.find("[WARN] ", at + 1)) {
    found.push_back(log.substr(at, log.find('\n', at) - at));
  }
  return found;
}

// "; trying again in N s (attempt K of 5)", the end of the warning before attempt K.
std::string WarningEnd(int attempt) {
  return utils::Sprintf("; trying again in %d s (attempt %d of 5)", 1 << (attempt - 2), attempt);
}

// A route that reads the request and answers nothing until the client hangs up, for the
// first `silent` requests; the later ones get body.
testserver::Handler SilentFirst(int silent, const std::string& body) {
  auto count = std::make_shared<std::atomic<int>>(0);
  return [count, silent, body](const Request&, Connection& conn) {
    if (count->fetch_add(1) < silent) {
      conn.WaitForHangUp();
      conn.CloseAfter();
      return;
    }
    conn.Respond(200, "OK", {}, body);
  };
}

// After a cut, the server cannot be reached for a while: its connections are refused (it went
// away), or its name does not resolve (the cut download came through a redirect, which now
// points to a name that no resolver accepts). Each such attempt is tried again like the cut.
TEST(DownloadNetworkTest, UnreachableAfterACutIsTriedAgain) {
  testutil::NoProxyEnv env;
  const std::string body = Body();
  const std::string unresolvable = "https://" + std::string(70, 'x') + ".invalid/file";
  struct Case {
    const char* name;
    // One second of the waits: the attempts after the cut start 1, 3, 7 and 15 of them later.
    std::chrono::milliseconds second;
    std::chrono::milliseconds away;  // how long the server is gone after the cut
    bool redirected;  // asked for through /start, which redirects to nowhere after the cut
    bool completes;
    const char* cause;  // a part of the unreachable attempts' cause
  } cases[] = {
      // Back between the third attempt and the fourth, 400 ms from either.
      {"refused twice, then served", 200ms, 1000ms, false, true, "connect"},
      {"refused every time", testutil::kWaitSecond, 1h, false, false, "connect"},
      {"unresolvable every time", testutil::kWaitSecond, 0ms, true, false, "resolve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    testserver::RangeFile file = Served(body);
    file.faults = {{kSize / 2, false, c.away}};
    server.AddRangeFile("/file", file);
    auto redirects = std::make_shared<std::atomic<int>>(0);
    server.AddRoute("/start", [&, redirects](const Request&, Connection& conn) {
      conn.Respond(302, "Found",
                   {{"Location", redirects->fetch_add(1) == 0 ? "/file" : unresolvable}}, "");
    });
    const std::string url = server.Url(c.redirected ? "/start" : "/file");
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");
    Settings settings = Trusting(server);
    settings.DownloadWaitSecond = c.second;

    Outcome o = Fetch(url, target, settings);

    const std::vector<std::string> warnings = Warnings(o.log);
    if (c.completes) {
      ASSERT_FALSE(o.error) << o.error.text();
      EXPECT_TRUE(testutil::ReadFile(target) == body);
      EXPECT_EQ(server.Hits("/file"), 2);  // of the 4 attempts, 2 reached the server
      EXPECT_EQ(server.RangedHits("/file"), 1);
      ASSERT_EQ(warnings.size(), 3U) << o.log;
    } else {
      ASSERT_TRUE(o.error);
      const std::string prefix =
          "failed to make HTTP GET request: GET " + (c.redirected ? unresolvable : url) + ": ";
      EXPECT_EQ(o.error.text().rfind(prefix, 0), 0U) << o.error.text();
      EXPECT_NE(o.error.text().find(c.cause), std::string::npos) << o.error.text();
      EXPECT_EQ(server.Hits("/file"), 1);
      EXPECT_EQ(server.Hits("/start"), c.redirected ? 5 : 0);
      // What the cut left stays for the next run.
      EXPECT_TRUE(testutil::ReadFile(target + ".part") == body.substr(0, kSize / 2));
      ASSERT_EQ(warnings.size(), 4U) << o.log;
    }
    for (size_t i = 0; i < warnings.size(); ++i) {
      SCOPED_TRACE(warnings[i]);
      EXPECT_EQ(warnings[i].rfind("[WARN] Download interrupted at 0.12 of 0.25 MB: ", 0), 0U);
      EXPECT_TRUE(warnings[i].ends_with(WarningEnd(static_cast<int>(i) + 2)));
      // The first is the cut; the ones after it, the server out of reach.
      EXPECT_EQ(warnings[i].find(c.cause) != std::string::npos, i > 0);
    }
  }
}

// The wait for an answer is limited on every request: the first one, one that follows a
// redirect, and one through a proxy's tunnel. An attempt that got no answer in time is tried
// again like a cut one.
TEST(DownloadNetworkTest, NoAnswerInTimeIsTriedAgain) {
  const std::string body = "the answer";
  HttpsServer server;
  server.AddRoute("/silent", SilentFirst(5, body));
  server.AddRoute("/silent-once", SilentFirst(1, body));
  server.AddRoute("/redirect-once", SilentFirst(1, body));
  server.AddRedirect("/hop", "/redirect-once");
  net::HttpLimits limits;
  limits.response = 300ms;
  struct Case {
    const char* name;
    const char* path;
    bool proxied;
    int attempts;
  } cases[] = {
      {"never answers", "/silent", false, 5},
      {"after a redirect", "/hop", false, 2},
      {"through a proxy", "/silent-once", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::NoProxyEnv none;
    std::optional<testserver::ProxyStandIn> proxy;
    std::list<testutil::ScopedEnv> env;
    if (c.proxied) {
      proxy.emplace();
      env.emplace_back("HTTPS_PROXY", proxy->Url());
    }
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");

    Outcome o = Fetch(server.Url(c.path), target, Trusting(server), limits);

    const std::string cause = "no response received for 300 ms";
    // The environment's proxy is named by no line of its own.
    std::string warnings;
    for (int next = 2; next <= c.attempts; ++next) {
      warnings += "[WARN] Download interrupted at 0.00 MB: " + cause + WarningEnd(next) + "\n";
    }
    if (c.attempts == 5) {
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error.text(),
                "failed to make HTTP GET request: GET " + server.Url(c.path) + ": " + cause);
      EXPECT_EQ(o.log, warnings);
      EXPECT_FALSE(testutil::Exists(target));
    } else {
      ASSERT_FALSE(o.error) << o.error.text();
      EXPECT_EQ(testutil::ReadFile(target), body);
      EXPECT_EQ(o.log.substr(0, warnings.size()), warnings);
    }
    if (proxy) {
      const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1";
      EXPECT_EQ(proxy->RequestLines(), std::vector<std::string>(c.attempts, tunnel));
    }
  }
  EXPECT_EQ(server.Hits("/silent"), 5);
  EXPECT_EQ(server.Hits("/hop"), 2);
  EXPECT_EQ(server.Hits("/redirect-once"), 2);
}

// A server slower than the limit once, and quick the next time: the first attempt is given
// up, and the second one brings the file.
TEST(DownloadNetworkTest, LateAnswerIsGivenUpAndAskedAgain) {
  testutil::NoProxyEnv env;
  const std::string body = Body();
  HttpsServer server;
  auto count = std::make_shared<std::atomic<int>>(0);
  server.AddRoute("/file", [&body, count](const Request&, Connection& conn) {
    if (count->fetch_add(1) == 0) {
      std::this_thread::sleep_for(2s);
    }
    conn.Respond(200, "OK", {}, body);
  });
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");
  net::HttpLimits limits;
  limits.response = 1s;

  Outcome o = Fetch(server.Url("/file"), target, Trusting(server), limits);

  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_TRUE(testutil::ReadFile(target) == body);
  EXPECT_EQ(server.Hits("/file"), 2);
  EXPECT_EQ(Warnings(o.log), std::vector<std::string>{"[WARN] Download interrupted at 0.00 MB: "
                                                      "no response received for 1 s" +
                                                      WarningEnd(2)});
}

}  // namespace

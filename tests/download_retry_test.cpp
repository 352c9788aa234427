// Tests for the attempts at a download: faults that pass, and the waits between attempts.
#include "net/download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "download_file_util.h"
#include "download_util.h"
#include "https_server.h"
#include "net/download_internal.h"
#include "net/parts/part_record.h"
#include "test_util.h"
#include "utils/progress.h"

namespace {

using testserver::Connection;
using testserver::HttpsServer;
using testserver::Request;
using testutil::Fetch;
using testutil::kLastModified;
using testutil::kResumeSize;
using testutil::MaskCauses;
using testutil::Mb;
using testutil::Outcome;
using testutil::Percentages;
using testutil::RandomBytes;
using testutil::Served;
using testutil::Trusting;

// The retry tests: the file of the resume tests, and faults that pass.
using Refusal = testserver::RangeFile::Refusal;

// "Total size", then "Resuming download at" when the attempt asked for a range from byte at.
std::string AttemptStart(size_t at) {
  std::string lines = "[INFO] Total size: " + Mb(kResumeSize) + " MB\n";
  if (at > 0) {
    lines += "[INFO] Resuming download at " + Mb(static_cast<std::int64_t>(at)) + " MB of " +
             Mb(kResumeSize) + " MB\n";
  }
  return lines;
}

std::string Warning(const std::string& at, const std::string& cause, int wait, int next) {
  return utils::Sprintf(
      "[WARN] Download interrupted at %s: %s; trying again in %d s (attempt %d of 5)\n", at.c_str(),
      cause.c_str(), wait, next);
}

std::string HeldOf(size_t held) {
  return Mb(static_cast<std::int64_t>(held)) + " of " + Mb(kResumeSize) + " MB";
}

TEST(DownloadRetryTest, BodyCutTwiceFinishesInOneCall) {
  testutil::NoProxyEnv env;
  const std::string body = RandomBytes(kResumeSize);
  const size_t first_cut = kResumeSize / 4;
  const size_t second_cut = kResumeSize * 3 / 4;
  HttpsServer server;
  testserver::RangeFile file = Served(body, "\"v1\"");
  file.faults = {{first_cut}, {second_cut}};
  server.AddRangeFile("/file", file);
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");

  Outcome o = Fetch(server.Url("/file"), target, Trusting(server));

  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_TRUE(testutil::ReadFile(target) == body);
  EXPECT_FALSE(testutil::Exists(target + ".part"));
  EXPECT_FALSE(testutil::Exists(target + ".part.info"));
  const std::vector<Request> asked = server.Requests("/file");
  ASSERT_EQ(asked.size(), 3U);
  EXPECT_EQ(server.RangedHits("/file"), 2);
  EXPECT_EQ(asked[1].Header("Range"), "bytes=" + std::to_string(first_cut) + "-");
  EXPECT_EQ(asked[2].Header("Range"), "bytes=" + std::to_string(second_cut) + "-");
  EXPECT_EQ(server.BodyBytes("/file"), static_cast<std::int64_t>(kResumeSize));

  EXPECT_EQ(MaskCauses(o.log),
            AttemptStart(0) + Warning(HeldOf(first_cut), "CAUSE", 1, 2) + AttemptStart(first_cut) +
                Warning(HeldOf(second_cut), "CAUSE", 2, 3) + AttemptStart(second_cut) +
                "[INFO] Successfully downloaded " + Mb(kResumeSize) + " MB to " + target + "\n");
  // The line is erased before each warning; each attempt counts on from the bytes held.
  size_t erased = 0;
  for (size_t at = o.out.find("\r\033[K"); at != std::string::npos;
       at = o.out.find("\r\033[K", at + 1)) {
    ++erased;
  }
  EXPECT_EQ(erased, 3U);
  const std::vector<double> shown = Percentages(o.out);
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << o.out;
  EXPECT_EQ(shown.back(), 100.0);
}

TEST(DownloadRetryTest, StalledBodyIsGivenUpAndResumed) {
  testutil::NoProxyEnv env;
  const std::string body = RandomBytes(kResumeSize);
  HttpsServer server;
  testserver::RangeFile file = Served(body, "\"v1\"");
  file.faults = {{kResumeSize / 2, true}};
  server.AddRangeFile("/file", file);
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");
  net::HttpLimits limits;
  limits.stall = std::chrono::milliseconds(1000);

  Outcome o = Fetch(server.Url("/file"), target, Trusting(server), limits);

  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_TRUE(testutil::ReadFile(target) == body);
  const std::vector<Request> asked = server.Requests("/file");
  ASSERT_EQ(asked.size(), 2U);
  EXPECT_EQ(asked[1].Header("Range"), "bytes=" + std::to_string(kResumeSize / 2) + "-");
  EXPECT_EQ(o.log, AttemptStart(0) +
                       Warning(HeldOf(kResumeSize / 2), "no data received for 1 s", 1, 2) +
                       AttemptStart(kResumeSize / 2) + "[INFO] Successfully downloaded " +
                       Mb(kResumeSize) + " MB to " + target + "\n");
}

// A server busy or failing for a moment is asked again, after the wait it names in seconds
// (up to 60 s) or else the first back-off.
TEST(DownloadRetryTest, PassingStatusesAreAskedAgain) {
  testutil::NoProxyEnv env;
  const std::string body = RandomBytes(kResumeSize);
  struct Case {
    const char* name;
    Refusal refusal;
    int wait;
  } cases[] = {
      {"408", {408, "Request Timeout", ""}, 1},
      {"429", {429, "Too Many Requests", ""}, 1},
      {"500", {500, "Internal Server Error", ""}, 1},
      {"502", {502, "Bad Gateway", ""}, 1},
      {"503", {503, "Service Unavailable", ""}, 1},
      {"504", {504, "Gateway Timeout", ""}, 1},
      {"Retry-After in seconds", {503, "Service Unavailable", "7"}, 7},
      {"Retry-After of 0", {429, "Too Many Requests", "0"}, 0},
      {"Retry-After beyond 60 s", {429, "Too Many Requests", "86400"}, 60},
      {"Retry-After as a date", {503, "Service Unavailable", kLastModified}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    testserver::RangeFile file = Served(body, "\"v1\"");
    file.refusals = {c.refusal};
    server.AddRangeFile("/file", file);
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");

    Outcome o = Fetch(server.Url("/file"), target, Trusting(server));

    ASSERT_FALSE(o.error) << o.error.text();
    EXPECT_TRUE(testutil::ReadFile(target) == body);
    EXPECT_EQ(server.Hits("/file"), 2);
    const std::string status =
        "HTTP status " + std::to_string(c.refusal.code) + " " + c.refusal.reason;
    EXPECT_EQ(o.log, Warning("0.00 MB", status, c.wait, 2) + AttemptStart(0) +
                         "[INFO] Successfully downloaded " + Mb(kResumeSize) + " MB to " + target +
                         "\n");
  }
}

// A server busy on every attempt: the last attempt's error, and what an earlier run held
// stays for the next one.
TEST(DownloadRetryTest, BusyOnEveryAttemptKeepsThePartialFile) {
  testutil::NoProxyEnv env;
  const std::string body = RandomBytes(kResumeSize);
  HttpsServer server;
  testserver::RangeFile file = Served(body, "\"v1\"");
  file.refusals.assign(5, Refusal{});
  server.AddRangeFile("/file", file);
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");
  const std::string half = body.substr(0, kResumeSize / 2);
  const std::string record = net::FormatPartRecord(
      {server.Url("/file"), "\"v1\"", static_cast<std::int64_t>(kResumeSize), {}});
  testutil::WriteFile(target + ".part", half);
  testutil::WriteFile(target + ".part.info", record);

  Outcome o = Fetch(server.Url("/file"), target, Trusting(server));

  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error.text(), "failed to download file: HTTP status 503 Service Unavailable");
  EXPECT_EQ(server.Hits("/file"), 5);
  EXPECT_EQ(server.RangedHits("/file"), 5);
  EXPECT_TRUE(testutil::ReadFile(target + ".part") == half);
  EXPECT_EQ(testutil::ReadFile(target + ".part.info"), record);
  std::string want;
  for (int next = 2, wait = 1; next <= 5; ++next, wait *= 2) {
    want += Warning(HeldOf(kResumeSize / 2), "HTTP status 503 Service Unavailable", wait, next);
  }
  EXPECT_EQ(o.log, want);
  EXPECT_EQ(o.out, "");
}

// Every connection has TCP keep-alive on, probing every 10 s once idle.
TEST(DownloadRetryTest, ConnectionsKeepAlive) {
  testutil::NoProxyEnv env;
  HttpsServer server;
  std::atomic<int> keep_alive{-1};
  std::atomic<int> interval{-1};
  const int server_port = server.port();
  server.AddRoute("/file", [&](const Request&, Connection& conn) {
    // The client's socket lives in this process too: the one connected to the server's port.
    for (int fd = 0; fd < 1024; ++fd) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
          peer.sin_family != AF_INET || ntohs(peer.sin_port) != server_port) {
        continue;
      }
      int value = 0;
      socklen_t size = sizeof value;
      if (::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &size) == 0) {
        keep_alive = value;
      }
      if (::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, &size) == 0) {
        interval = value;
      }
    }
    conn.Respond(200, "OK", {}, "alive");
  });
  testutil::TempDir dir;
  Outcome o = Fetch(server.Url("/file"), dir.Join("file"), Trusting(server));
  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_NE(keep_alive, 0);
  EXPECT_NE(keep_alive, -1);
  EXPECT_EQ(interval, 10);
}

}  // namespace

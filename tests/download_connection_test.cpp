// Tests for downloads that fail before any answer, and for downloads through a proxy.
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
using testutil::Outcome;
using testutil::RandomBytes;
using testutil::Trusting;

// A TCP socket kept out of the programs the tests start, optionally not blocking.
int TcpSocket(bool nonblocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    throw std::runtime_error("cannot make a socket");
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (nonblocking) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return fd;
}

// A listening socket whose queue is full, so that further connection attempts hang.
class FullBacklog {
 public:
  FullBacklog() {
    fd_ = TcpSocket(false);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 0) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) {
      int c = TcpSocket(true);
      // Still in progress or not: either way the attempt takes a place in the queue.
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }
  ~FullBacklog() {
    for (int c : fillers_) {
      ::close(c);
    }
    ::close(fd_);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A host name that no resolver accepts: its first label is longer than 63 bytes, so the
// lookup fails before any query leaves the machine.
std::string Unresolvable() { return std::string(70, 'x') + ".invalid"; }

// Failures before any answer. A name that does not resolve, a refused connection and a
// certificate that does not verify fail a first attempt at once; a connection or handshake that
// times out is tried again, and the last attempt's error is the one returned.
TEST(DownloadTest, ConnectionFailures) {
  testutil::NoProxyEnv env;
  auto stranger_authority = testserver::TestAuthority::Create();
  HttpsServer stranger(HttpsServer::Options{true, stranger_authority.get()});
  stranger.AddFile("/file", "secret");
  HttpsServer trusted;  // its authority is the one the download trusts
  // Takes the connection and never answers the TLS greeting.
  HttpsServer silent(HttpsServer::Options{false, nullptr});
  int closed_port = 0;
  {
    HttpsServer gone;
    closed_port = gone.port();
  }
  FullBacklog full;

  const net::HttpLimits short_limits{std::chrono::milliseconds(400),
                                     std::chrono::milliseconds(400)};
  struct Case {
    const char* name;
    std::string url;
    std::string cause;  // a part of the client's cause text
    bool tried_again;
  } cases[] = {
      {"unknown authority", stranger.Url("/file"), "certificate", false},
      {"refused", "https://127.0.0.1:" + std::to_string(closed_port) + "/file", "connect", false},
      {"unresolvable", "https://" + Unresolvable() + "/file", "resolve", false},
      {"silent server", "https://127.0.0.1:" + std::to_string(silent.port()) + "/file",
       "TLS handshake not finished within 400 ms", true},
      {"no connection", "https://127.0.0.1:" + std::to_string(full.port()) + "/file",
       "no connection within 400 ms", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");
    Settings settings = Trusting(trusted);
    Outcome o = Fetch(c.url, target, settings, short_limits);
    ASSERT_TRUE(o.error);
    const std::string prefix = "failed to make HTTP GET request: GET " + c.url + ": ";
    EXPECT_EQ(o.error.text().rfind(prefix, 0), 0U) << o.error.text();
    EXPECT_NE(o.error.text().find(c.cause), std::string::npos) << o.error.text();
    EXPECT_FALSE(testutil::Exists(target));
    std::string warnings;
    for (int next = 2, wait = 1; c.tried_again && next <= 5; ++next, wait *= 2) {
      warnings += utils::Sprintf(
          "[WARN] Download interrupted at 0.00 MB: %s; trying again in %d s (attempt %d of 5)\n",
          c.cause.c_str(), wait, next);
    }
    EXPECT_EQ(o.log, warnings);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(stranger.Hits("/file"), 0);
}

// The connection limits end with the connection: a slow answer and a slow body are held to
// their own, longer limits.
TEST(DownloadTest, WaitingForTheServerIsNotAConnectionPhase) {
  testutil::NoProxyEnv env;
  HttpsServer server;
  server.AddRoute("/slow", [](const Request&, Connection& conn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nslow");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    conn.Send("body");
  });
  testutil::TempDir dir;
  Outcome o = Fetch(server.Url("/slow"), dir.Join("slow"), Trusting(server),
                    {std::chrono::milliseconds(400), std::chrono::milliseconds(400)});
  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_EQ(testutil::ReadFile(dir.Join("slow")), "slowbody");
}

TEST(DownloadTest, ProxiesFromTheEnvironment) {
  HttpsServer server;
  server.AddFile("/file", "through");
  HttpsServer plain(HttpsServer::Options{false, nullptr});
  plain.AddFile("/file", "plain");
  const std::string dead = "http://127.0.0.1:1";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool plain_http;
    bool proxied;
  } cases[] = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "PROXY"}}, false, true},
      {"https_proxy", {{"https_proxy", "PROXY"}}, false, true},
      {"upper case first", {{"HTTPS_PROXY", "PROXY"}, {"https_proxy", dead}}, false, true},
      {"without scheme", {{"HTTPS_PROXY", "BARE"}}, false, true},
      {"with credentials", {{"HTTPS_PROXY", "CREDS"}}, false, true},
      {"HTTP_PROXY for http", {{"HTTP_PROXY", "PROXY"}, {"HTTPS_PROXY", dead}}, true, true},
      {"HTTP_PROXY not for https", {{"HTTP_PROXY", dead}}, false, false},
      {"NO_PROXY", {{"HTTPS_PROXY", dead}, {"NO_PROXY", "example.com, 127.0.0.1"}}, false, false},
      {"no_proxy", {{"https_proxy", dead}, {"no_proxy", "127.0.0.0/8"}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testserver::ProxyStandIn proxy;
    const std::string bare = proxy.Url().substr(7);
    testutil::NoProxyEnv none;
    std::list<testutil::ScopedEnv> env;
    for (auto [name, value] : c.env) {
      if (value == "PROXY") {
        value = proxy.Url();
      }
      if (value == "BARE") {
        value = bare;
      }
      if (value == "CREDS") {
        value = "http://someone:hunter2@" + bare;
      }
      env.emplace_back(name.c_str(), value);
    }
    testutil::TempDir dir;
    const HttpsServer& origin = c.plain_http ? plain : server;
    Outcome o = Fetch(origin.Url("/file"), dir.Join("file"), Trusting(server));
    ASSERT_FALSE(o.error) << o.error.text();
    EXPECT_EQ(testutil::ReadFile(dir.Join("file")), c.plain_http ? "plain" : "through");
    const std::vector<std::string> lines = proxy.RequestLines();
    if (!c.proxied) {
      EXPECT_TRUE(lines.empty());
    } else if (c.plain_http) {
      EXPECT_EQ(lines, std::vector<std::string>{"GET " + origin.Url("/file") + " HTTP/1.1"});
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{
                           "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1"});
    }
  }
}

TEST(DownloadTest, ProxyFailureHidesCredentials) {
  HttpsServer server;
  testutil::NoProxyEnv none;
  testutil::ScopedEnv proxy("HTTPS_PROXY", "http://someone:hunter2@127.0.0.1:1");
  testutil::TempDir dir;
  Outcome o = Fetch(server.Url("/file"), dir.Join("file"), Trusting(server));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error.text().rfind("failed to make HTTP GET request: GET " + server.Url("/file") +
                                     " (through proxy http://127.0.0.1:1): ",
                                 0),
            0U)
      << o.error.text();
  EXPECT_EQ(o.error.text().find("hunter2"), std::string::npos);
  EXPECT_EQ(o.error.text().find("someone"), std::string::npos);
}

}  // namespace

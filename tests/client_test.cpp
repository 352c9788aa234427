// Tests for the HTTP client's set-up: the library it runs on, refused options, protocols,
// and the connection time limits on reused connections and through proxy tunnels.
#include "net/http/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "download_util.h"
#include "https_server.h"
#include "net/download_internal.h"
#include "test_util.h"

namespace {

using testserver::Connection;
using testserver::HttpsServer;
using testserver::Request;
using testutil::Fetch;
using testutil::Outcome;
using testutil::Trusting;

// No proxy from the surroundings; HTTPS_PROXY set to proxy when one is given.
struct ProxyEnv {
  explicit ProxyEnv(const std::string& proxy = "")
      : https_proxy("HTTPS_PROXY",
                    proxy.empty() ? std::nullopt : std::optional<std::string>(proxy)) {}
  testutil::NoProxyEnv none;
  testutil::ScopedEnv https_proxy;
};

// Short limits, so that a test sees them fire or not fire within seconds.
const net::HttpLimits kShortLimits{std::chrono::milliseconds(400), std::chrono::milliseconds(400)};
// Longer than either short limit, and than the client's one-second pause between checks.
constexpr auto kSlow = std::chrono::milliseconds(1500);

// A proxy that takes connections and reads what it is sent, but never answers.
class SilentProxy {
 public:
  SilentProxy() {
    listener_.Start([this](int fd) {
      char buffer[4096];
      while (!listener_.stopping() && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    });
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  testserver::LoopbackListener listener_;
};

// A CI leg that runs on another libcurl names its version in NEBRIX_EXPECT_CURL_VERSION, so
// that the leg fails rather than quietly testing the library it meant to replace. Elsewhere
// there is nothing to check, and the test is not registered at all.
class LibraryVersionTest : public testing::Test {
 public:
  explicit LibraryVersionTest(std::string expected) : expected_(std::move(expected)) {}
  void TestBody() override {
    const std::string running = curl_version_info(CURLVERSION_NOW)->version;
    EXPECT_EQ(running.rfind(expected_, 0), 0U) << running;
  }

 private:
  std::string expected_;
};

[[maybe_unused]] const bool kLibraryVersionTest = [] {
  const char* expected = std::getenv("NEBRIX_EXPECT_CURL_VERSION");
  if (expected == nullptr) return false;
  testing::RegisterTest("ClientTest", "RunsOnTheExpectedLibrary", nullptr, nullptr, __FILE__,
                        __LINE__, [version = std::string(expected)]() -> testing::Test* {
                          return new LibraryVersionTest(version);
                        });
  return true;
}();

TEST(ClientTest, RefusedOptionIsNamed) {
  ProxyEnv env;
  HttpsServer server;
  server.AddFile("/file", "never fetched");
  // The library refuses strings longer than it accepts from any caller.
  const std::string huge(8'000'001, 'x');
  struct Case {
    const char* option;
    std::string url;
    std::string ca_file;
  } cases[] = {
      {"CURLOPT_CAINFO", server.Url("/file"), huge},
      {"CURLOPT_URL", server.Url("/" + huge), server.CaFile()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    testutil::TempDir dir;
    Settings settings;
    settings.CaFile = c.ca_file;
    Outcome o = Fetch(c.url, dir.Join("file"), settings);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error.text(), std::string("failed to make HTTP GET request: the HTTP client "
                                          "refused option ") +
                                  c.option + ": " +
                                  curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
    EXPECT_FALSE(testutil::Exists(dir.Join("file")));
    EXPECT_EQ(o.log, "");
  }
  EXPECT_EQ(server.Hits("/file"), 0);
}

TEST(ClientTest, RedirectsLeadOnlyToHttp) {
  ProxyEnv env;
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("secret"), "local secret");
  HttpsServer server;
  server.AddRedirect("/to-file", "file://" + dir.Join("secret"));
  server.AddRedirect("/to-ftp", "ftp://127.0.0.1:1/file");
  for (const char* path : {"/to-file", "/to-ftp"}) {
    SCOPED_TRACE(path);
    Outcome o = Fetch(server.Url(path), dir.Join("target"), Trusting(server));
    ASSERT_TRUE(o.error);
    EXPECT_NE(o.error.text().find("not supported or disabled"), std::string::npos)
        << o.error.text();
    EXPECT_FALSE(testutil::Exists(dir.Join("target")));
  }
}

// Once connected, the wait for the server's answer is held to its own limit alone, not to the
// connection's, also on a connection kept from an earlier request of the chain, or tunnelled
// through a proxy.
TEST(ClientTest, WaitingForTheAnswerIsNotAConnectionPhase) {
  HttpsServer server;
  std::mutex mu;
  std::set<const Connection*> connections;
  auto note = [&](const Connection& conn) {
    std::lock_guard<std::mutex> lock(mu);
    connections.insert(&conn);
  };
  server.AddRoute("/hop", [&](const Request&, Connection& conn) {
    note(conn);
    conn.Respond(302, "Found", {{"Location", "/slow"}}, "");
  });
  server.AddRoute("/slow", [&](const Request&, Connection& conn) {
    note(conn);
    std::this_thread::sleep_for(kSlow);
    conn.Respond(200, "OK", {}, "late");
  });
  struct Case {
    const char* name;
    const char* path;
    bool proxied;
  } cases[] = {
      {"kept-alive connection", "/hop", false},
      {"proxy tunnel", "/slow", true},
      {"kept-alive proxy tunnel", "/hop", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testserver::ProxyStandIn proxy;
    ProxyEnv env(c.proxied ? proxy.Url() : "");
    connections.clear();
    testutil::TempDir dir;
    Outcome o = Fetch(server.Url(c.path), dir.Join("file"), Trusting(server), kShortLimits);
    ASSERT_FALSE(o.error) << o.error.text();
    EXPECT_EQ(testutil::ReadFile(dir.Join("file")), "late");
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(connections.size(), 1U) << "the redirect's connection was not kept";
    EXPECT_EQ(proxy.RequestLines().size(), c.proxied ? 1U : 0U);
  }
}

// Through a proxy, the connect limit covers reaching the proxy, the response limit the wait
// for its answer to the tunnel request, and the handshake limit the TLS handshake through the
// tunnel.
TEST(ClientTest, SetupLimitsHoldThroughAProxy) {
  SilentProxy silent_proxy;
  testserver::ProxyStandIn proxy;
  HttpsServer silent_server(HttpsServer::Options{false, nullptr});
  HttpsServer server;  // a destination that would answer at once
  server.AddFile("/file", "never fetched");
  net::HttpLimits limits = kShortLimits;
  limits.response = std::chrono::milliseconds(400);
  struct Case {
    const char* name;
    std::string proxy;
    std::string url;
    const char* cause;
  } cases[] = {
      {"proxy never answers the tunnel request", silent_proxy.Url(), server.Url("/file"),
       "no response received for 400 ms"},
      {"server never answers the TLS greeting", proxy.Url(),
       "https://127.0.0.1:" + std::to_string(silent_server.port()) + "/file",
       "TLS handshake not finished within 400 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnv env(c.proxy);
    testutil::TempDir dir;
    Outcome o = Fetch(c.url, dir.Join("file"), Trusting(server), limits);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error.text(), "failed to make HTTP GET request: GET " + c.url + " (through proxy " +
                                  c.proxy + "): " + c.cause);
    EXPECT_FALSE(testutil::Exists(dir.Join("file")));
  }
  EXPECT_EQ(server.Hits("/file"), 0);
}

}  // namespace

// Tests for downloads that follow the Mac's automatic proxy configuration (a PAC file), with
// the Mac's settings in their `scutil --proxy` form: the file fetched by the installer itself
// once a run and each server's answer kept for the run, a file that cannot be had, and the
// entries of an answer tried in turn when a proxy cannot be reached. Linux runs no script:
// Settings::PacScriptAnswer stands in for FindProxyForURL, the test's "script" being its
// answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "download_util.h"
#include "https_server.h"
#include "net/proxy/proxy_choice.h"
#include "test_util.h"

namespace {

using testserver::HttpsServer;
using testserver::ProxyStandIn;
using testutil::Fetch;
using testutil::Outcome;
using testutil::Trusting;

using Values = std::vector<std::pair<std::string, std::string>>;

// text with each key of values replaced by its value, in turn.
std::string Fill(std::string text, const Values& values) {
  for (const auto& [key, value] : values) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), value);
      at += value.size();
    }
  }
  return text;
}

// The settings of a Mac whose automatic proxy configuration is the file at pac_url, as
// `scutil --proxy` prints them (the keys sorted, the exceptions macOS lists by default), with
// the keys in more (a manual proxy's) among them.
std::string PacSettings(const std::string& pac_url, const std::string& more = "") {
  return "<dictionary> {\n  ExceptionsList : <array> {\n    0 : *.local\n    1 : 169.254/16\n"
         "  }\n  FTPPassive : 1\n" +
         more + "  ProxyAutoConfigEnable : 1\n  ProxyAutoConfigURLString : " + pac_url + "\n}\n";
}

// The log before the size line: what a download said of its way.
std::string WayLines(const Outcome& o) { return o.log.substr(0, o.log.find("[INFO] Total size")); }

// A loopback port that nothing listens on: a connection to it is refused.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A proxy that answers every tunnel request as squid does when it cannot connect to the server
// itself: ERR_CONNECT_FAIL with 503 Service Unavailable (src/tunnel.cc: `new
// ErrorState(ERR_CONNECT_FAIL, Http::scServiceUnavailable, ...)`), its error page after the
// head. Counts the requests.
class RefusingProxy {
 public:
  RefusingProxy() {
    listener_.Start([this](int fd) { Serve(fd); });
  }
  ~RefusingProxy() { listener_.Stop(); }
  RefusingProxy(const RefusingProxy&) = delete;
  RefusingProxy& operator=(const RefusingProxy&) = delete;

  int port() const { return listener_.port(); }
  int Requests() const { return requests_; }

 private:
  void Serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return;
      }
      head.append(buffer, static_cast<size_t>(n));
    }
    ++requests_;
    const std::string page =
        "<html><body><h1>ERROR</h1><p>The requested URL could not be retrieved</p>"
        "<p id=\"sysmsg\">The system returned: (111) Connection refused</p></body></html>\n";
    const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nServer: squid/5.7\r\nMime-Version: 1.0\r\n"
        "Content-Type: text/html;charset=utf-8\r\nContent-Length: " +
        std::to_string(page.size()) +
        "\r\nX-Squid-Error: ERR_CONNECT_FAIL 111\r\nConnection: close\r\n\r\n" + page;
    // A peer gone gives EPIPE, not the signal: the listener ignores SIGPIPE.
    (void)::send(fd, answer.data(), answer.size(), 0);
  }

  std::atomic<int> requests_{0};
  testserver::LoopbackListener listener_;
};

// Each test is a run of its own: what an earlier one fetched or found is forgotten.
class DownloadPacTest : public ::testing::Test {
 protected:
  void SetUp() override { net::ForgetPacAnswers(); }
  testutil::NoProxyEnv no_proxy_env_;
  testutil::TempDir dir_;
};

// The file is fetched once for the whole run, by the installer and directly, and the answer for
// each server is asked once, however many downloads, attempts and requests go there.
TEST_F(DownloadPacTest, FetchedOnceARunAndAskedOnceForEachServer) {
  ProxyStandIn proxy;
  HttpsServer pac_server(HttpsServer::Options{false});
  pac_server.AddFile("/proxy.pac", "PROXY 127.0.0.1:" + std::to_string(proxy.port()));
  HttpsServer a;
  HttpsServer b;  // another port: another server, as the choice counts them
  const std::string body = testutil::RandomBytes(200000);
  testserver::RangeFile cut_once;
  cut_once.body = body;
  cut_once.etag = "\"v1\"";
  cut_once.faults = {{body.size() / 2}};  // a second attempt
  a.AddRangeFile("/file", cut_once);
  a.AddFile("/other", "other");
  b.AddFile("/file", "b");
  Settings settings = Trusting(a);  // the servers share the test authority
  settings.SystemProxyFile = dir_.Join("scutil-proxy.txt");
  testutil::WriteFile(settings.SystemProxyFile, PacSettings(pac_server.Url("/proxy.pac")));
  std::map<std::string, int> asked;
  settings.PacScriptAnswer = [&asked](const std::string& script, const std::string& url) {
    ++asked[url];
    return script;
  };

  const Outcome first = Fetch(a.Url("/file"), dir_.Join("a"), settings);
  const Outcome second = Fetch(b.Url("/file"), dir_.Join("b"), settings);
  const Outcome third = Fetch(a.Url("/other"), dir_.Join("other"), settings);
  ASSERT_FALSE(first.error) << first.error.text();
  ASSERT_FALSE(second.error) << second.error.text();
  ASSERT_FALSE(third.error) << third.error.text();
  EXPECT_EQ(testutil::ReadFile(dir_.Join("a")), body);
  EXPECT_EQ(a.Hits("/file"), 2);
  EXPECT_EQ(pac_server.Hits("/proxy.pac"), 1);
  EXPECT_EQ(asked, (std::map<std::string, int>{
                       {"https://127.0.0.1:" + std::to_string(a.port()) + "/", 1},
                       {"https://127.0.0.1:" + std::to_string(b.port()) + "/", 1}}));
  // Each download says once which way it goes; the fetch of the file went to no proxy.
  const std::string line = "[INFO] Connecting to 127.0.0.1 through the proxy " + proxy.Url() +
                           " (from the proxy auto-configuration file " +
                           pac_server.Url("/proxy.pac") + ")\n";
  for (const Outcome* o : {&first, &second, &third}) {
    EXPECT_EQ(WayLines(*o), line);
  }
  const std::vector<std::string> lines = proxy.RequestLines();
  EXPECT_EQ(lines.size(), 4U);
  for (const std::string& request : lines) {
    EXPECT_EQ(request.rfind("CONNECT 127.0.0.1:", 0), 0U) << request;
  }
}

// How the file is had, and what a download does when it cannot be: the Mac's manual proxy for
// the address's scheme when one is set, else a direct connection, with one warning.
TEST_F(DownloadPacTest, TheFile) {
  ProxyStandIn proxy;
  const std::string answer = "PROXY 127.0.0.1:" + std::to_string(proxy.port()) + ";";
  HttpsServer pac_server(HttpsServer::Options{false});
  pac_server.AddFile("/proxy.pac", answer);
  pac_server.AddRedirect("/old.pac", pac_server.Url("/proxy.pac"));
  std::string exact = answer;
  exact.resize(PacFileMaxBytes, ' ');
  pac_server.AddFile("/exact.pac", exact);
  pac_server.AddFile("/large.pac", exact + " ");
  pac_server.AddRoute("/silent.pac", [](const testserver::Request&, testserver::Connection& conn) {
    conn.WaitForHangUp();
  });
  testutil::WriteFile(dir_.Join("proxy.pac"), answer);
  testutil::WriteFile(dir_.Join("large pac.pac"), exact + " ");
  const std::string closed = std::to_string(ClosedPort());
  HttpsServer server;
  server.AddFile("/file", "through");
  const std::string secure_proxy =
      "  HTTPSEnable : 1\n  HTTPSPort : PORT\n  HTTPSProxy : 127.0.0.1\n";
  struct Case {
    const char* name;
    // PAC: the PAC server's address; DIR: the test's folder; CLOSED: a port nobody listens on
    const char* pac_url;
    std::string more;   // the Mac's other settings
    const char* lines;  // PORT: the proxy's port
    bool proxied;
  } cases[] = {
      {"fetched", "PAC/proxy.pac", "",
       "[INFO] Connecting to 127.0.0.1 through the proxy http://127.0.0.1:PORT (from the proxy "
       "auto-configuration file PAC/proxy.pac)\n",
       true},
      {"after a redirect", "PAC/old.pac", "",
       "[INFO] Connecting to 127.0.0.1 through the proxy http://127.0.0.1:PORT (from the proxy "
       "auto-configuration file PAC/old.pac)\n",
       true},
      {"1 MiB", "PAC/exact.pac", "",
       "[INFO] Connecting to 127.0.0.1 through the proxy http://127.0.0.1:PORT (from the proxy "
       "auto-configuration file PAC/exact.pac)\n",
       true},
      {"read from disk", "file://DIR/proxy.pac", "",
       "[INFO] Connecting to 127.0.0.1 through the proxy http://127.0.0.1:PORT (from the proxy "
       "auto-configuration file file://DIR/proxy.pac)\n",
       true},
      {"larger than 1 MiB", "PAC/large.pac", "",
       "[WARN] Cannot use the proxy auto-configuration file PAC/large.pac (it is larger than 1 "
       "MiB); connecting directly\n"
       "[INFO] Connecting to 127.0.0.1 directly (from the proxy auto-configuration file "
       "PAC/large.pac)\n",
       false},
      {"larger than 1 MiB on disk", "file://DIR/large%20pac.pac", "",
       "[WARN] Cannot use the proxy auto-configuration file file://DIR/large%20pac.pac (it is "
       "larger than 1 MiB); connecting directly\n"
       "[INFO] Connecting to 127.0.0.1 directly (from the proxy auto-configuration file "
       "file://DIR/large%20pac.pac)\n",
       false},
      {"not on disk", "file://DIR/none.pac", "",
       "[WARN] Cannot use the proxy auto-configuration file file://DIR/none.pac (open "
       "DIR/none.pac: No such file or directory); connecting directly\n"
       "[INFO] Connecting to 127.0.0.1 directly (from the proxy auto-configuration file "
       "file://DIR/none.pac)\n",
       false},
      {"not found", "PAC/none.pac", secure_proxy,
       "[WARN] Cannot use the proxy auto-configuration file PAC/none.pac (HTTP status 404 Not "
       "Found); connecting through the Mac's proxy http://127.0.0.1:PORT instead\n"
       "[INFO] Connecting to 127.0.0.1 through the proxy http://127.0.0.1:PORT (from the Mac's "
       "proxy settings)\n",
       true},
      {"no server there", "http://127.0.0.1:CLOSED/proxy.pac", "",
       "[WARN] Cannot use the proxy auto-configuration file http://127.0.0.1:CLOSED/proxy.pac "
       "(Couldn't connect to server); connecting directly\n"
       "[INFO] Connecting to 127.0.0.1 directly (from the proxy auto-configuration file "
       "http://127.0.0.1:CLOSED/proxy.pac)\n",
       false},
      {"no answer in time", "PAC/silent.pac", secure_proxy,
       "[WARN] Cannot use the proxy auto-configuration file PAC/silent.pac (no answer for 300 "
       "ms); connecting through the Mac's proxy http://127.0.0.1:PORT instead\n"
       "[INFO] Connecting to 127.0.0.1 through the proxy http://127.0.0.1:PORT (from the Mac's "
       "proxy settings)\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::ForgetPacAnswers();
    const size_t proxied_before = proxy.RequestLines().size();
    // The folder last: its random name may hold a key.
    const Values values = {{"PAC", pac_server.Url("")},
                           {"PORT", std::to_string(proxy.port())},
                           {"CLOSED", closed},
                           {"DIR", dir_.path()}};
    Settings settings = Trusting(server);
    settings.PacFetchTimeout = std::chrono::milliseconds(300);
    settings.PacScriptAnswer = [](const std::string& script, const std::string&) { return script; };
    settings.SystemProxyFile = dir_.Join("scutil-proxy.txt");
    testutil::WriteFile(settings.SystemProxyFile, Fill(PacSettings(c.pac_url, c.more), values));
    const Outcome o = Fetch(server.Url("/file"), dir_.Join("file"), settings);
    ASSERT_FALSE(o.error) << o.error.text();
    EXPECT_EQ(testutil::ReadFile(dir_.Join("file")), "through");
    EXPECT_EQ(WayLines(o), Fill(c.lines, values));
    EXPECT_EQ(proxy.RequestLines().size() - proxied_before, c.proxied ? 1U : 0U);
  }
}

// An answer's entries are tried in turn, each once, when a proxy cannot be reached: its port
// closed, or its tunnel refused with a 5xx. A proxy that asks for a sign-in was reached.
TEST_F(DownloadPacTest, EntriesTriedInTurn) {
  HttpsServer server;
  server.AddFile("/file", "through");
  ProxyStandIn proxy;
  RefusingProxy refusing;
  ProxyStandIn asking({{"Basic realm=\"corp\""}, "Basic c29tZW9uZTpodW50ZXIy"});
  const Values values = {
      {"SHUT", std::to_string(ClosedPort())},        {"CLOSED", std::to_string(ClosedPort())},
      {"REFUSING", std::to_string(refusing.port())}, {"ASKING", std::to_string(asking.port())},
      {"PORT", std::to_string(proxy.port())},
  };
  auto via = [](const std::string& port) {
    return "[INFO] Connecting to 127.0.0.1 through the proxy http://127.0.0.1:" + port +
           " (from the proxy auto-configuration file PAC)\n";
  };
  struct Case {
    const char* name;
    const char* answer;
    std::string lines;
    const char* failed_through;  // the proxy the error names; nullptr: the file came
    size_t proxied;
    int refused;
  } cases[] = {
      {"the next proxy", "PROXY 127.0.0.1:CLOSED; PROXY 127.0.0.1:PORT",
       via("CLOSED") + via("PORT"), nullptr, 1, 0},
      {"then directly", "PROXY 127.0.0.1:CLOSED; DIRECT",
       via("CLOSED") +
           "[INFO] Connecting to 127.0.0.1 directly (from the proxy auto-configuration file PAC)\n",
       nullptr, 0, 0},
      {"a tunnel refused with a 5xx", "PROXY 127.0.0.1:REFUSING; PROXY 127.0.0.1:PORT",
       via("REFUSING") + via("PORT"), nullptr, 1, 1},
      {"an unknown entry skipped",
       "PROXY 127.0.0.1:CLOSED; QUIC 127.0.0.1:443; PROXY 127.0.0.1:PORT",
       via("CLOSED") + via("PORT"), nullptr, 1, 0},
      {"none reachable", "PROXY 127.0.0.1:CLOSED; PROXY 127.0.0.1:SHUT",
       via("CLOSED") + via("SHUT"), "SHUT", 0, 0},
      {"none reachable, each tried once", "PROXY 127.0.0.1:CLOSED; PROXY 127.0.0.1:REFUSING",
       via("CLOSED") + via("REFUSING"), "REFUSING", 0, 1},
      {"a sign-in asked for", "PROXY 127.0.0.1:ASKING; PROXY 127.0.0.1:PORT", via("ASKING"),
       "ASKING", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::ForgetPacAnswers();
    const size_t proxied_before = proxy.RequestLines().size();
    const int refused_before = refusing.Requests();
    // The answer is served as the "script", which PacScriptAnswer hands back.
    HttpsServer pac_server(HttpsServer::Options{false});
    pac_server.AddFile("/proxy.pac", Fill(c.answer, values));
    Values filled = values;
    filled.emplace_back("PAC", pac_server.Url("/proxy.pac"));
    Settings settings = Trusting(server);
    settings.PacScriptAnswer = [](const std::string& script, const std::string&) { return script; };
    settings.SystemProxyFile = dir_.Join("scutil-proxy.txt");
    testutil::WriteFile(settings.SystemProxyFile, PacSettings(pac_server.Url("/proxy.pac")));
    const Outcome o = Fetch(server.Url("/file"), dir_.Join("file"), settings);
    EXPECT_EQ(WayLines(o), Fill(c.lines, filled));
    EXPECT_EQ(proxy.RequestLines().size() - proxied_before, c.proxied);
    EXPECT_EQ(refusing.Requests() - refused_before, c.refused);
    if (c.failed_through == nullptr) {
      ASSERT_FALSE(o.error) << o.error.text();
      EXPECT_EQ(testutil::ReadFile(dir_.Join("file")), "through");
      continue;
    }
    // The download's usual error for the last entry tried, in its first attempt.
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error.text().rfind(
                  "failed to make HTTP GET request: GET " + server.Url("/file") +
                      " (through proxy http://127.0.0.1:" + Fill(c.failed_through, values) + "): ",
                  0),
              0U)
        << o.error.text();
  }
}

// A proxy found unreachable is tried after the others in the download's later attempts, as
// Chromium marks a proxy bad: the refusing one is asked once, not once an attempt.
TEST_F(DownloadPacTest, UnreachableProxyTriedLastInLaterAttempts) {
  ProxyStandIn proxy;
  RefusingProxy refusing;
  HttpsServer pac_server(HttpsServer::Options{false});
  pac_server.AddFile("/proxy.pac", "PROXY 127.0.0.1:" + std::to_string(refusing.port()) +
                                       "; PROXY 127.0.0.1:" + std::to_string(proxy.port()));
  HttpsServer server;
  const std::string body = testutil::RandomBytes(300000);
  testserver::RangeFile cut_twice;
  cut_twice.body = body;
  cut_twice.etag = "\"v1\"";
  cut_twice.faults = {{body.size() / 3}, {2 * body.size() / 3}};
  server.AddRangeFile("/file", cut_twice);
  int asked = 0;
  Settings settings = Trusting(server);
  settings.PacScriptAnswer = [&asked](const std::string& script, const std::string&) {
    ++asked;
    return script;
  };
  settings.SystemProxyFile = dir_.Join("scutil-proxy.txt");
  testutil::WriteFile(settings.SystemProxyFile, PacSettings(pac_server.Url("/proxy.pac")));
  const Outcome o = Fetch(server.Url("/file"), dir_.Join("file"), settings);
  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_EQ(testutil::ReadFile(dir_.Join("file")), body);
  EXPECT_EQ(server.Hits("/file"), 3);
  EXPECT_EQ(refusing.Requests(), 1);
  EXPECT_EQ(proxy.RequestLines().size(), 3U);
  EXPECT_EQ(asked, 1);
}

// An extra connection of a download over several whose part is sent to another server, whose
// first proxy cannot be reached, asks through the next one: the parts' requests pass over an
// entry as the first connection's do.
TEST_F(DownloadPacTest, APartThroughTheNextProxy) {
  const std::string body = testutil::RandomBytes(4 << 20);
  HttpsServer mirror;  // the parts' server, reached through the proxies
  testserver::RangeFile copy;
  copy.body = body;
  copy.etag = "\"v1\"";
  mirror.AddRangeFile("/file", copy);
  HttpsServer server;  // the first answer's, reached directly; it sends ranges to the mirror
  server.AddRoute("/file", [&](const testserver::Request& request, testserver::Connection& conn) {
    if (!request.Header("Range").empty()) {
      conn.Respond(302, "Found", {{"Location", mirror.Url("/file")}}, "");
      return;
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nAccept-Ranges: bytes\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    if (!conn.Send(head)) {
      return;
    }
    // Slowly, so that the other connections ask for their parts while it runs.
    for (size_t at = 0; at < body.size(); at += 65536) {
      if (!conn.Send(std::string_view(body).substr(at, 65536))) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ProxyStandIn proxy;
  HttpsServer pac_server(HttpsServer::Options{false});
  pac_server.AddFile("/proxy.pac", "");
  const std::string closed = std::to_string(ClosedPort());
  const std::string mirror_target = "https://127.0.0.1:" + std::to_string(mirror.port()) + "/";
  Settings settings = testutil::Several(server);
  settings.PacScriptAnswer = [&](const std::string&, const std::string& url) {
    return url == mirror_target
               ? "PROXY 127.0.0.1:" + closed + "; PROXY 127.0.0.1:" + std::to_string(proxy.port())
               : std::string("DIRECT");
  };
  settings.SystemProxyFile = dir_.Join("scutil-proxy.txt");
  testutil::WriteFile(settings.SystemProxyFile, PacSettings(pac_server.Url("/proxy.pac")));
  const Outcome o = Fetch(server.Url("/file"), dir_.Join("file"), settings);
  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_EQ(testutil::ReadFile(dir_.Join("file")), body);
  EXPECT_GE(mirror.RangedHits("/file"), 1);
  EXPECT_FALSE(proxy.RequestLines().empty());
  const std::string pac =
      " (from the proxy auto-configuration file " + pac_server.Url("/proxy.pac") + ")\n";
  EXPECT_TRUE(
      testutil::Has(o.log, "[INFO] Connecting to 127.0.0.1 through the proxy http://127.0.0.1:" +
                               std::to_string(proxy.port()) + pac))
      << o.log;
}

}  // namespace

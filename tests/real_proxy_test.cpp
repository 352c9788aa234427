// Downloads through real proxies on loopback: squid without a sign-in, with Basic, with
// Negotiate against a KDC of the test's own and with both, and dante as a SOCKS5 proxy
// (real_proxies.h starts them). Each download goes through the program's own download code
// to the loopback HTTPS server, with the proxy in HTTPS_PROXY.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download_util.h"
#include "https_server.h"
#include "real_proxies.h"
#include "test_util.h"

namespace {

using realproxy::SignIn;
using testserver::HttpsServer;
using testutil::Outcome;

// A Basic password squid does not accept.
constexpr const char* kWrongPassword = "wrong-secret-1234";

// How long a proxy may take to log a connection once the download has ended.
constexpr std::chrono::seconds kLogWait{10};

// The KDC, a ticket cache and the four squids, started once for the tests that use them.
struct Squids {
  testutil::TempDir root;
  realproxy::Kdc kdc;
  std::string ticket;          // a cache holding kUser's ticket
  std::string no_ticket;       // an empty cache file: no ticket at all
  realproxy::Squid squids[4];  // by SignIn
  utils::Error error;

  Squids() {
    // squid's and dante's own users must reach their folders.
    ::chmod(root.path().c_str(), 0755);
    error = Start();
  }
  ~Squids() {
    // squid takes seconds to end: all are asked at once.
    for (realproxy::Squid& squid : squids) {
      squid.daemon.Signal();
    }
    for (realproxy::Squid& squid : squids) {
      realproxy::StopSquid(&squid);
    }
  }
  utils::Error Start() {
    ticket = root.Join("ticket");
    no_ticket = root.Join("no-ticket");
    testutil::WriteFile(no_ticket, "");
    utils::Error failed = realproxy::StartKdc(root.Join("kdc"), &kdc);
    failed = failed ? failed : realproxy::Kinit(kdc, ticket);
    for (int i = 0; i < 4 && !failed; ++i) {
      failed = realproxy::StartSquid(root.Join("squid-" + std::to_string(i)),
                                     static_cast<SignIn>(i), &kdc, &squids[i]);
    }
    return failed;
  }
};

struct Dante {
  testutil::TempDir root;
  realproxy::Dante dante;
  utils::Error error;
  Dante() {
    ::chmod(root.path().c_str(), 0755);
    error = realproxy::StartDante(root.Join("dante"), &dante);
  }
};

class RealProxyTest : public testing::Test {
 protected:
  static void TearDownTestSuite() {
    squids_.reset();
    dante_.reset();
  }
  static const Squids& StartedSquids() {
    if (!squids_) {
      squids_ = std::make_unique<Squids>();
    }
    return *squids_;
  }
  static const Dante& StartedDante() {
    if (!dante_) {
      dante_ = std::make_unique<Dante>();
    }
    return *dante_;
  }

 private:
  static std::unique_ptr<Squids> squids_;
  static std::unique_ptr<Dante> dante_;
};
std::unique_ptr<Squids> RealProxyTest::squids_;
std::unique_ptr<Dante> RealProxyTest::dante_;

// What a log file holds past byte from.
std::string Past(const std::string& path, size_t from) {
  const std::string all = testutil::ReadFile(path);
  return all.size() > from ? all.substr(from) : "";
}

// The user squid logged for a tunnel to url that it let through, in its native format "time
// elapsed client code/status bytes method URL user hierarchy type"
// (https://www.squid-cache.org/Doc/config/logformat/); "" for none.
std::string TunnelUserIn(const std::string& log, const std::string& url) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string f[10];
    for (std::string& field : f) {
      in >> field;
    }
    if (f[3] == "TCP_TUNNEL/200" && f[5] == "CONNECT" && f[6] == url) {
      return f[7];
    }
  }
  return "";
}

// The user of the tunnel to 127.0.0.1:port in access_log past byte from, once squid has
// logged it (when the tunnel closes); "(none)" when it does not within kLogWait.
std::string TunnelUser(const std::string& access_log, size_t from, int port) {
  const std::string url = "127.0.0.1:" + std::to_string(port);
  std::string user;
  realproxy::WaitFor(
      [&] {
        user = TunnelUserIn(Past(access_log, from), url);
        return !user.empty();
      },
      kLogWait);
  return user.empty() ? "(none)" : user;
}

// No password the test knows is in anything the program wrote.
void ExpectNoPassword(const Outcome& o) {
  for (const char* password :
       {realproxy::kBasicPassword, realproxy::kKerberosPassword, kWrongPassword}) {
    for (const std::string* text : {&o.log, &o.out, &o.error.text()}) {
      EXPECT_FALSE(testutil::Has(*text, password)) << *text;
    }
  }
}

struct SignInRow {
  const char* name;
  SignIn proxy;
  const char* host;      // the proxy's host name in HTTPS_PROXY
  const char* password;  // kUser's password in HTTPS_PROXY; nullptr for no credentials
  bool ticket;           // KRB5CCNAME holds kUser's ticket, else an empty cache
  const char* user;      // works: the user squid's log names ("-" for none); nullptr: fails
  // For a failure: the error after "the proxy http://HOST:PORT ".
  const char* refusal = nullptr;
};

std::string UserPrefix(const char* password) {
  return password == nullptr ? "" : std::string(realproxy::kUser) + ":" + password + "@";
}

// One download through the row's squid, and what it must have done.
void CheckSignIn(const SignInRow& row, const Squids& peers, const HttpsServer& server,
                 const std::string& body) {
  const realproxy::Squid& squid = peers.squids[static_cast<int>(row.proxy)];
  const std::string bare = std::string(row.host) + ":" + std::to_string(squid.daemon.port());
  testutil::ScopedEnv proxy("HTTPS_PROXY", "http://" + UserPrefix(row.password) + bare);
  testutil::ScopedEnv cache("KRB5CCNAME", "FILE:" + (row.ticket ? peers.ticket : peers.no_ticket));
  const size_t from = testutil::ReadFile(squid.access_log).size();
  testutil::TempDir dir;
  const Outcome o =
      testutil::Fetch(server.Url("/file"), dir.Join("file"), testutil::Trusting(server));
  ExpectNoPassword(o);
  if (row.user != nullptr) {
    ASSERT_FALSE(o.error) << o.error.text();
    EXPECT_TRUE(testutil::ReadFile(dir.Join("file")) == body);
    EXPECT_EQ(TunnelUser(squid.access_log, from, server.port()), row.user);
    return;
  }
  ASSERT_TRUE(o.error) << "the download through " << bare << " worked";
  ASSERT_NE(row.refusal, nullptr) << o.error.text();
  EXPECT_EQ(o.error.text(), "failed to make HTTP GET request: GET " + server.Url("/file") +
                                " (through proxy http://" + bare + "): the proxy http://" + bare +
                                " " + row.refusal);
}

TEST_F(RealProxyTest, SquidSignIns) {
  // A test that finds a package missing fails, naming it.
  ASSERT_EQ(realproxy::MissingPrograms(), "");
  const Squids& peers = StartedSquids();
  ASSERT_FALSE(peers.error) << peers.error.text();
  const std::string user = realproxy::kUser;
  const std::string principal = user + "@" + realproxy::kRealm;
  const char* basic = realproxy::kBasicPassword;
  const char* take_them_out =
      "does not take a user name and password (it asks for a Kerberos sign-in, Negotiate), and "
      "it did not accept your Kerberos ticket either: sign in to your company account on this "
      "Mac (a Kerberos ticket, which klist lists) and try again; the user name and password can "
      "be taken out of its address in https_proxy";
  const SignInRow rows[] = {
      {"no sign-in", SignIn::kNone, "127.0.0.1", nullptr, false, "-"},
      {"Basic, the right password", SignIn::kBasic, "127.0.0.1", basic, false, user.c_str()},
      {"Basic, a wrong password", SignIn::kBasic, "127.0.0.1", kWrongPassword, false, nullptr,
       "did not accept the user name and password in its address (Basic)"},
      {"Basic, no credentials", SignIn::kBasic, "127.0.0.1", nullptr, false, nullptr,
       "asks for a user name and password (Basic): give them in its address in https_proxy, "
       "as http://USER:PASSWORD@HOST:PORT"},
      {"Negotiate, a ticket", SignIn::kNegotiate, "localhost", nullptr, true, principal.c_str()},
      {"Negotiate, no ticket", SignIn::kNegotiate, "localhost", nullptr, false, nullptr,
       "did not accept a sign-in with Negotiate (Kerberos): sign in to your company account "
       "on this Mac (a Kerberos ticket, which klist lists) and try again"},
      {"Negotiate, a ticket, the proxy named 127.0.0.1 (no service principal for it)",
       SignIn::kNegotiate, "127.0.0.1", nullptr, true, nullptr,
       "did not accept a sign-in with Negotiate (Kerberos): no ticket could be had for its "
       "service HTTP/127.0.0.1, though your own Kerberos ticket is fine; name the proxy as your "
       "company names it, by its full host name, not by an address or a short name"},
      // The address's user name and password go as Basic first; refused by a proxy that asks
      // for Negotiate alone, the request is made again with the ticket.
      {"Negotiate only, Basic credentials given", SignIn::kNegotiate, "localhost", basic, false,
       nullptr, take_them_out},
      {"Negotiate only, Basic credentials given, a ticket", SignIn::kNegotiate, "localhost", basic,
       true, principal.c_str()},
      {"Negotiate and Basic, neither given", SignIn::kBoth, "localhost", nullptr, false, nullptr,
       "asks for a sign-in with Negotiate (Kerberos) or with a user name and password (Basic): "
       "sign in to your company account on this Mac (a Kerberos ticket, which klist lists), or "
       "give a user name and password in its address in https_proxy, as "
       "http://USER:PASSWORD@HOST:PORT"},
      {"Negotiate and Basic, neither given, a ticket, the proxy named 127.0.0.1", SignIn::kBoth,
       "127.0.0.1", nullptr, true, nullptr,
       "asks for a sign-in with Negotiate (Kerberos) or with a user name and password (Basic): "
       "no ticket could be had for its service HTTP/127.0.0.1, though your own Kerberos ticket "
       "is fine; name the proxy as your company names it, by its full host name, not by an "
       "address or a short name, or give a user name and password in its address in "
       "https_proxy, as http://USER:PASSWORD@HOST:PORT"},
      {"Negotiate and Basic, Basic given", SignIn::kBoth, "localhost", basic, false, user.c_str()},
      {"Negotiate and Basic, a ticket", SignIn::kBoth, "localhost", nullptr, true,
       principal.c_str()},
  };
  HttpsServer server;
  const std::string body = testutil::RandomBytes(1 << 20);
  server.AddFile("/file", body);
  testutil::NoProxyEnv none;
  testutil::ScopedEnv config("KRB5_CONFIG", peers.kdc.krb5_conf);
  for (const SignInRow& row : rows) {
    SCOPED_TRACE(row.name);
    CheckSignIn(row, peers, server, body);
  }
}

// socks5h:// hands dante the host name to resolve, socks5:// the address the client found.
TEST_F(RealProxyTest, Socks5) {
  ASSERT_EQ(realproxy::MissingPrograms(), "");
  const Dante& peer = StartedDante();
  ASSERT_FALSE(peer.error) << peer.error.text();
  HttpsServer server;
  const std::string body = testutil::RandomBytes(1 << 20, 11);
  server.AddFile("/file", body);
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/file";
  testutil::NoProxyEnv none;
  for (const char* scheme : {"socks5h", "socks5"}) {
    SCOPED_TRACE(scheme);
    testutil::ScopedEnv proxy("HTTPS_PROXY", std::string(scheme) + "://127.0.0.1:" +
                                                 std::to_string(peer.dante.daemon.port()));
    const size_t from = testutil::ReadFile(peer.dante.log).size();
    testutil::TempDir dir;
    const Outcome o = testutil::Fetch(url, dir.Join("file"), testutil::Trusting(server));
    ASSERT_FALSE(o.error) << o.error.text();
    EXPECT_TRUE(testutil::ReadFile(dir.Join("file")) == body);
    // dante writes an address and port as "127.0.0.1.PORT".
    const std::string server_end = "127.0.0.1." + std::to_string(server.port());
    EXPECT_TRUE(realproxy::WaitFor(
        [&] { return testutil::Has(Past(peer.dante.log, from), server_end); }, kLogWait));
  }
}

// The starter's waits end: a daemon that ends first is reported with what it printed, and
// one that never listens is given up on and ended.
TEST_F(RealProxyTest, APeerThatDoesNotListen) {
  struct Case {
    std::vector<std::string> argv;
    const char* error;
  } const cases[] = {
      {{"/bin/sh", "-c", "echo no such config >&2; exit 3"}, "no such config"},
      {{"/bin/sleep", "30"}, "did not listen on 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    realproxy::Peer peer;
    const auto start = std::chrono::steady_clock::now();
    const utils::Error error =
        peer.Start(c.argv, {}, realproxy::FreePort(), std::chrono::milliseconds(300));
    ASSERT_TRUE(error);
    EXPECT_TRUE(testutil::Has(error.text(), c.error)) << error.text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

}  // namespace

// Tests for the proxy of a download taken from the Mac's settings (here from their
// `scutil --proxy` form), its log line, and a proxy that asks for a sign-in.
#include <curl/curl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download_util.h"
#include "https_server.h"
#include "net/segments.h"
#include "test_util.h"
#include "utils/error.h"

namespace {

using testserver::HttpsServer;
using testserver::ProxyStandIn;
using testutil::Fetch;
using testutil::Outcome;
using testutil::Trusting;

// Replaces every "PORT" in text with port.
std::string WithPort(std::string text, int port) {
  for (size_t at = text.find("PORT"); at != std::string::npos; at = text.find("PORT")) {
    text.replace(at, 4, std::to_string(port));
  }
  return text;
}

TEST(DownloadProxyTest, FromTheMacsSettings) {
  struct Case {
    const char* name;
    const char* settings;  // PORT: the proxy stand-in's port; nullptr: it as the secure proxy
    const char* env;       // HTTPS_PROXY, PORT as above; nullptr for none
    bool proxied;
    const char* lines;  // the log before the size line
  } cases[] = {
      {"the secure web proxy", nullptr, nullptr, true,
       "[INFO] Connecting to 127.0.0.1 through the proxy http://127.0.0.1:PORT (from the Mac's "
       "proxy settings)\n"},
      {"an exception",
       "<dictionary> {\n  ExceptionsList : <array> {\n    0 : 127.0.0.0/8\n  }\n"
       "  HTTPSEnable : 1\n  HTTPSPort : PORT\n  HTTPSProxy : 127.0.0.1\n}\n",
       nullptr, false, "[INFO] Connecting to 127.0.0.1 directly (from the Mac's proxy settings)\n"},
      {"the environment wins, its credentials unsaid",
       "<dictionary> {\n  HTTPSEnable : 1\n  HTTPSPort : 1\n  HTTPSProxy : 127.0.0.1\n}\n",
       // and, as before the Mac's settings were read, names its proxy in no line
       "http://someone:hunter2@127.0.0.1:PORT", true, ""},
      {"a PAC file that cannot be fetched gives way to the Mac's own proxy",
       "<dictionary> {\n  HTTPSEnable : 1\n  HTTPSPort : PORT\n  HTTPSProxy : 127.0.0.1\n"
       "  ProxyAutoConfigEnable : 1\n"
       "  ProxyAutoConfigURLString : http://127.0.0.1:1/proxy.pac\n}\n",
       nullptr, true,
       "[WARN] Cannot use the proxy auto-configuration file http://127.0.0.1:1/proxy.pac "
       "(Couldn't connect to server); connecting through the Mac's proxy http://127.0.0.1:PORT "
       "instead\n"
       "[INFO] Connecting to 127.0.0.1 through the proxy http://127.0.0.1:PORT (from the Mac's "
       "proxy settings)\n"},
      {"no proxy turned on",
       "<dictionary> {\n  ExceptionsList : <array> {\n    0 : *.local\n  }\n"
       "  HTTPEnable : 0\n  HTTPSEnable : 0\n}\n",
       nullptr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own for each case: each line is said once per download address.
    HttpsServer server;
    server.AddFile("/file", "through");
    ProxyStandIn proxy;
    testutil::NoProxyEnv none;
    std::optional<testutil::ScopedEnv> env;
    if (c.env != nullptr) {
      env.emplace("HTTPS_PROXY", WithPort(c.env, proxy.port()));
    }
    testutil::TempDir dir;
    Settings settings = Trusting(server);
    settings.SystemProxyFile = dir.Join("scutil-proxy.txt");
    testutil::WriteFile(settings.SystemProxyFile, c.settings == nullptr
                                                      ? proxy.MacSettings()
                                                      : WithPort(c.settings, proxy.port()));
    const Outcome o = Fetch(server.Url("/file"), dir.Join("file"), settings);
    ASSERT_FALSE(o.error) << o.error.text();
    EXPECT_EQ(testutil::ReadFile(dir.Join("file")), "through");
    EXPECT_EQ(o.log.substr(0, o.log.find("[INFO] Total size")), WithPort(c.lines, proxy.port()));
    EXPECT_EQ(o.log.find("hunter2"), std::string::npos);
    EXPECT_EQ(proxy.RequestLines().size(), c.proxied ? 1U : 0U);
  }
}

bool ClientHas(int feature) {
  return (curl_version_info(CURLVERSION_NOW)->features & feature) != 0;
}

// A proxy that asks who you are: Basic from the address's own credentials, Negotiate with
// the user's ticket (none here, so the proxy refuses), any other scheme refused by name.
TEST(DownloadProxyTest, ProxyThatAsksForASignIn) {
  const bool spnego = ClientHas(CURL_VERSION_SPNEGO);
  const char* unsupported = "asks for a sign-in scheme that the installer does not support";
  const char* kerberos = spnego
                             ? "did not accept a sign-in with Negotiate (Kerberos): sign in to "
                               "your company account on this Mac (a Kerberos ticket, which klist "
                               "lists) and try again"
                             : unsupported;
  const char* basic =
      "asks for a user name and password (Basic): give them in its address in https_proxy, as "
      "http://USER:PASSWORD@HOST:PORT";
  // A client without Kerberos reads no Negotiate offer, and so only the Basic one.
  const char* negotiate_or_basic =
      spnego ? "asks for a sign-in with Negotiate (Kerberos) or with a user name and password "
               "(Basic): sign in to your company account on this Mac (a Kerberos ticket, which "
               "klist lists), or give a user name and password in its address in https_proxy, as "
               "http://USER:PASSWORD@HOST:PORT"
             : basic;
  // Refused the address's user name and password, the request is made again with the ticket,
  // which the proxy refuses too.
  const char* take_them_out =
      spnego ? "does not take a user name and password (it asks for a Kerberos sign-in, "
               "Negotiate), and it did not accept your Kerberos ticket either: sign in to your "
               "company account on this Mac (a Kerberos ticket, which klist lists) and try "
               "again; the user name and password can be taken out of its address in https_proxy"
             : unsupported;
  const char* ntlm = ClientHas(CURL_VERSION_NTLM)
                         ? "asks for a sign-in with NTLM, which the installer does not support"
                         : "asks for a sign-in scheme that the installer does not support";
  struct Case {
    const char* name;
    std::vector<std::string> offers;
    bool credentials;     // someone:hunter2 in the proxy's address
    const char* refusal;  // after "the proxy http://127.0.0.1:PORT "; nullptr: signed in
    const char* accept = "Basic c29tZW9uZTpodW50ZXIy";  // someone:hunter2
  } cases[] = {
      {"Basic from the address", {"Basic realm=\"corp\""}, true, nullptr},
      {"Basic refused",
       {"Basic realm=\"corp\""},
       true,
       "did not accept the user name and password in its address (Basic)",
       "Basic b3RoZXI6b25l"},
      {"Basic without credentials", {"Basic realm=\"corp\""}, false, basic},
      {"Negotiate", {"Negotiate"}, false, kerberos},
      {"Negotiate, the address's user name and password",
       {"Negotiate"},
       true,
       take_them_out,
       "Negotiate YWJj"},
      {"Negotiate before Basic", {"Negotiate", "Basic realm=\"corp\""}, false, negotiate_or_basic},
      {"Negotiate and Basic, the address's Basic refused",
       {"Negotiate", "Basic realm=\"corp\""},
       true,
       "did not accept the user name and password in its address (Basic)",
       "Basic b3RoZXI6b25l"},
      {"NTLM", {"NTLM"}, false, ntlm},
      {"Digest",
       {"Digest realm=\"corp\", nonce=\"abc\", qop=\"auth\""},
       false,
       "asks for a sign-in with Digest, which the installer does not support"},
      {"a scheme nobody knows",
       {"Corporate realm=\"corp\""},
       false,
       "asks for a sign-in scheme that the installer does not support"},
  };
  HttpsServer server;
  server.AddFile("/file", "signed in");
  // No ticket, whatever the machine holds: a cache that does not exist.
  testutil::TempDir caches;
  testutil::ScopedEnv cache("KRB5CCNAME", "FILE:" + caches.Join("none"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyStandIn proxy({c.offers, c.accept});
    const std::string bare = "127.0.0.1:" + std::to_string(proxy.port());
    testutil::NoProxyEnv none;
    testutil::ScopedEnv env(
        "HTTPS_PROXY", "http://" + std::string(c.credentials ? "someone:hunter2@" : "") + bare);
    testutil::TempDir dir;
    const Outcome o = Fetch(server.Url("/file"), dir.Join("file"), Trusting(server));
    const std::vector<std::string> heads = proxy.RequestHeads();
    ASSERT_FALSE(heads.empty());
    if (!c.credentials) {
      // Nothing is sent before the proxy asks.
      EXPECT_EQ(heads[0].find("Proxy-Authorization"), std::string::npos) << heads[0];
    }
    if (c.refusal == nullptr) {
      ASSERT_FALSE(o.error) << o.error.text();
      EXPECT_EQ(testutil::ReadFile(dir.Join("file")), "signed in");
      continue;
    }
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error.text(),
              utils::Sprintf("failed to make HTTP GET request: GET %s (through "
                             "proxy http://%s): the proxy http://%s %s",
                             server.Url("/file").c_str(), bare.c_str(), bare.c_str(), c.refusal));
    EXPECT_EQ(o.log.find("hunter2"), std::string::npos);
  }
}

// The Mac's settings, and any automatic configuration they name (which may take seconds),
// are asked once an attempt for each scheme, host and port, not again for every part.
TEST(DownloadProxyTest, ChosenOnceAnAttemptForEachServer) {
  auto settings_naming = [](int port) {
    return "<dictionary> {\n  HTTPSEnable : 1\n  HTTPSPort : " + std::to_string(port) +
           "\n  HTTPSProxy : 127.0.0.1\n}\n";
  };
  testutil::NoProxyEnv none;
  testutil::TempDir dir;
  Settings settings;
  settings.SystemProxyFile = dir.Join("scutil-proxy.txt");
  testutil::WriteFile(settings.SystemProxyFile, settings_naming(3128));
  net::Segments s;
  s.settings = &settings;
  s.origin = "https://files.example.org/file";
  EXPECT_EQ(net::ProxyFor(&s, s.origin), "http://127.0.0.1:3128");
  testutil::WriteFile(settings.SystemProxyFile, settings_naming(8080));
  EXPECT_EQ(net::ProxyFor(&s, "https://files.example.org:443/file"), "http://127.0.0.1:3128");
  EXPECT_EQ(net::ProxyFor(&s, "https://objects.example.org/file?sig=1"), "http://127.0.0.1:8080");
}

}  // namespace

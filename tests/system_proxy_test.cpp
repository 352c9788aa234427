// Tests for the proxy taken from the Mac's own settings: the route they give an address,
// what an automatic configuration's answer names, the stand-in `scutil --proxy` text, and
// the order of the environment, the settings and the configuration.
#include "net/proxy/system_proxy.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/proxy/proxy_choice.h"

namespace {

using net::SystemProxySettings;

// A Mac with the secure web proxy p:3128 and the exceptions a user or profile may list.
SystemProxySettings Manual() {
  SystemProxySettings s;
  s.https_enable = true;
  s.https_proxy = "p";
  s.https_port = 3128;
  s.exceptions = {"*.local", "169.254/16", "10.0.0.0/8", "intranet", ".corp.example", "fe80::/10"};
  return s;
}

TEST(SystemProxyTest, RouteBySettings) {
  SystemProxySettings simple = Manual();
  simple.exclude_simple = true;
  SystemProxySettings web = Manual();
  web.http_enable = true;
  web.http_proxy = "w";
  web.http_port = 8080;
  SystemProxySettings socks;
  socks.socks_enable = true;
  socks.socks_proxy = "s";
  socks.socks_port = 1080;
  SystemProxySettings pac = Manual();
  pac.pac_enable = true;
  pac.pac_url = "http://wpad.corp.example/proxy.pac";
  SystemProxySettings wpad = Manual();
  wpad.discovery = true;
  SystemProxySettings v6;
  v6.https_enable = true;
  v6.https_proxy = "fd00::1";
  struct Case {
    const char* name;
    SystemProxySettings settings;
    const char* url;
    const char* proxy;
    const char* pac_url;
    bool discover;
  } cases[] = {
      {"manual HTTPS proxy", Manual(), "https://files.example.org/a.ova", "http://p:3128", "",
       false},
      {"no web proxy for http", Manual(), "http://files.example.org/a", "", "", false},
      {"web proxy for http", web, "http://files.example.org/a", "http://w:8080", "", false},
      {"*.local", Manual(), "https://nas.LOCAL/a", "", "", false},
      {"not local itself", Manual(), "https://local/a", "http://p:3128", "", false},
      {"address block written short", Manual(), "https://169.254.3.4/a", "", "", false},
      {"address block", Manual(), "https://10.1.2.3:8443/a", "", "", false},
      {"outside the blocks", Manual(), "https://11.1.2.3/a", "http://p:3128", "", false},
      {"IPv6 block", Manual(), "https://[fe80::1]/a", "", "", false},
      {"bare host name", Manual(), "https://intranet/a", "", "", false},
      {"bare name is exact", Manual(), "https://intranet.example.org/a", "http://p:3128", "",
       false},
      {"host suffix", Manual(), "https://dl.corp.example/a", "", "", false},
      {"suffix needs a label", Manual(), "https://corp.example/a", "http://p:3128", "", false},
      {"simple names kept", Manual(), "https://build/a", "http://p:3128", "", false},
      {"simple names excluded", simple, "https://build/a", "", "", false},
      {"a dotted name is not simple", simple, "https://build.example/a", "http://p:3128", "",
       false},
      {"SOCKS only", socks, "https://files.example.org/a", "socks5h://s:1080", "", false},
      {"PAC before manual", pac, "https://files.example.org/a", "",
       "http://wpad.corp.example/proxy.pac", false},
      {"exceptions before PAC", pac, "https://nas.local/a", "", "", false},
      {"WPAD", wpad, "https://files.example.org/a", "", "", true},
      {"no port given", v6, "https://files.example.org/a", "http://[fd00::1]:80", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const net::SystemRoute route = net::RouteBySettings(c.settings, net::SplitAddress(c.url));
    EXPECT_EQ(route.proxy, c.proxy);
    EXPECT_EQ(route.pac.url, c.pac_url);
    EXPECT_EQ(route.pac.discover, c.discover);
  }
}

// Addresses cut short in the exceptions, as "Bypass proxy settings for these Hosts & Domains"
// takes them: the block they name, 8 bits of mask for each part given, as CPython's urllib
// reads the Mac's list (_proxy_bypass_macosx_sysconf).
TEST(SystemProxyTest, ExceptionsCutShort) {
  auto excepting = [](std::vector<std::string> exceptions) {
    SystemProxySettings s = Manual();
    s.exceptions = std::move(exceptions);
    return s;
  };
  struct Case {
    std::vector<std::string> exceptions;
    const char* url;
    bool direct;
  } cases[] = {
      {{"10.1"}, "https://10.1.2.3/a", true},
      {{"10.1"}, "https://10.2.0.1/a", false},
      {{"10.1"}, "https://10.1.example.com/a", false},
      {{"192.168"}, "https://192.168.56.218/a", true},
      {{"192.168"}, "https://192.169.0.1/a", false},
      {{"10"}, "https://10.200.0.1/a", true},
      {{"10"}, "https://100.0.0.1/a", false},
      {{"10.1.2.3"}, "https://10.1.2.3/a", true},
      {{"10.1.2.3"}, "https://10.1.2.4/a", false},
      {{"10.1.2"}, "https://10.1.2.200:8443/a", true},
      {{"10.1."}, "https://10.1.0.1/a", false},
      {{"10.256"}, "https://10.0.0.1/a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exceptions[0] + " for " + c.url);
    const net::SystemRoute route =
        net::RouteBySettings(excepting(c.exceptions), net::SplitAddress(c.url));
    EXPECT_EQ(route.proxy, c.direct ? "" : "http://p:3128");
  }
}

// The order of the sources, and an automatic configuration's answer taken as FindProxyForURL
// returns it: its usable entries in order, or, when it cannot be used, the Mac's manual proxy
// for the address's scheme, then its SOCKS proxy, else a direct connection.
TEST(SystemProxyTest, ChooseProxy) {
  SystemProxySettings pac;
  pac.pac_enable = true;
  pac.pac_url = "http://wpad.corp.example/proxy.pac";
  SystemProxySettings pac_and_secure = Manual();
  pac_and_secure.pac_enable = true;
  pac_and_secure.pac_url = pac.pac_url;
  SystemProxySettings pac_and_web = pac;  // a web proxy for http only
  pac_and_web.http_enable = true;
  pac_and_web.http_proxy = "w";
  pac_and_web.http_port = 8080;
  SystemProxySettings pac_and_socks = pac_and_web;
  pac_and_socks.socks_enable = true;
  pac_and_socks.socks_proxy = "s";
  pac_and_socks.socks_port = 1080;
  SystemProxySettings wpad_and_secure = Manual();
  wpad_and_secure.discovery = true;
  const std::string file = "the proxy auto-configuration file http://wpad.corp.example/proxy.pac";
  const std::string cannot = "Cannot use " + file + " (HTTP status 404 Not Found); ";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    SystemProxySettings settings;
    const char* pac_result;  // nullptr: the configuration could not be fetched or run
    std::string proxy;
    std::string source;
    std::string warning;
    std::vector<std::string> later;
  } cases[] = {
      {"nothing set", {}, {}, "", "", "", "", {}},
      {"the environment wins",
       {{"HTTPS_PROXY", "http://e:1"}},
       Manual(),
       "",
       "http://e:1",
       "the environment",
       "",
       {}},
      {"the environment's direct wins",
       {{"HTTP_PROXY", "http://e:1"}},
       Manual(),
       "",
       "",
       "the environment",
       "",
       {}},
      {"NO_PROXY alone leaves the Mac's",
       {{"NO_PROXY", "*"}},
       Manual(),
       "",
       "http://p:3128",
       "the Mac's proxy settings",
       "",
       {}},
      {"the Mac's proxy", {}, Manual(), "", "http://p:3128", "the Mac's proxy settings", "", {}},
      {"PROXY then DIRECT", {}, pac, "PROXY a:1; DIRECT", "http://a:1", file, "", {""}},
      {"DIRECT", {}, pac, "DIRECT", "", file, "", {}},
      {"SOCKS5", {}, pac, "SOCKS5 b:2", "socks5h://b:2", file, "", {}},
      // As a Mac's CFNetwork hands a plain SOCKS over: SOCKS 5, the names resolved by the proxy.
      {"SOCKS is SOCKS 5", {}, pac, "SOCKS b:2", "socks5h://b:2", file, "", {}},
      {"SOCKS4", {}, pac, "SOCKS4 b:2", "socks4a://b:2", file, "", {}},
      {"first usable entry",
       {},
       pac,
       " QUIC q:443;PROXY [fd00::2]:8080 ;DIRECT",
       "http://[fd00::2]:8080",
       file,
       "",
       {""}},
      {"an entry without a port is skipped",
       {},
       pac,
       "PROXY a; HTTPS s:443",
       "https://s:443",
       file,
       "",
       {}},
      {"every usable entry in order",
       {},
       pac,
       "PROXY a:1; QUIC q:443; SOCKS5 b:2; DIRECT; PROXY c:3",
       "http://a:1",
       file,
       "",
       {"socks5h://b:2", "", "http://c:3"}},
      {"nothing usable",
       {},
       pac,
       "QUIC q:443",
       "",
       file,
       "Cannot use " + file + " (it named no proxy this client can use); connecting directly",
       {}},
      {"nothing usable, the secure web proxy set",
       {},
       pac_and_secure,
       "QUIC q:443",
       "http://p:3128",
       "the Mac's proxy settings",
       "Cannot use " + file +
           " (it named no proxy this client can use); connecting through the Mac's proxy "
           "http://p:3128 instead",
       {}},
      {"the configuration failed", {}, pac, nullptr, "", file, cannot + "connecting directly", {}},
      {"failed, the secure web proxy set",
       {},
       pac_and_secure,
       nullptr,
       "http://p:3128",
       "the Mac's proxy settings",
       cannot + "connecting through the Mac's proxy http://p:3128 instead",
       {}},
      {"failed, a web proxy for http only",
       {},
       pac_and_web,
       nullptr,
       "",
       file,
       cannot + "connecting directly",
       {}},
      {"failed, SOCKS after the scheme's proxy",
       {},
       pac_and_socks,
       nullptr,
       "socks5h://s:1080",
       "the Mac's proxy settings",
       cannot + "connecting through the Mac's proxy socks5h://s:1080 instead",
       {}},
      {"discovery failed, the secure web proxy set",
       {},
       wpad_and_secure,
       nullptr,
       "http://p:3128",
       "the Mac's proxy settings",
       "Cannot use the proxy auto-configuration found on the network (WPAD) (HTTP status 404 Not "
       "Found); connecting through the Mac's proxy http://p:3128 instead",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pac_runs = 0;
    const net::ProxySources sources{
        [&](const char* name) {
          auto it = c.env.find(name);
          return it == c.env.end() ? std::string() : it->second;
        },
        [&] { return c.settings; },
        [&](const net::PacSource& source,
            const std::string& url) -> utils::Result<std::vector<net::PacEntry>> {
          ++pac_runs;
          EXPECT_EQ(source.url, c.settings.pac_url);
          EXPECT_EQ(source.discover, c.settings.discovery);
          // Its scheme, host and port only: the path and query are the server's business.
          EXPECT_EQ(url, "https://files.example.org/");
          if (c.pac_result == nullptr) {
            return {{}, utils::Error("HTTP status 404 Not Found")};
          }
          return {net::ParsePacResult(c.pac_result), {}};
        }};
    const net::ProxyChoice choice =
        net::ChooseProxy(net::SplitAddress("https://files.example.org/a.ova?sig=1"), sources);
    EXPECT_EQ(choice.proxy, c.proxy);
    EXPECT_EQ(choice.source, c.source);
    EXPECT_EQ(choice.warning, c.warning);
    EXPECT_EQ(choice.later, c.later);
    const bool automatic = c.settings.pac_enable || c.settings.discovery;
    EXPECT_EQ(
        pac_runs,
        automatic && c.env.count("HTTPS_PROXY") == 0 && c.env.count("HTTP_PROXY") == 0 ? 1 : 0);
  }
}

// FindProxyForURL's address names the port when it is not the scheme's own, and an IPv6 host
// in brackets.
TEST(SystemProxyTest, ChooseProxyGivesTheScriptTheServer) {
  SystemProxySettings pac;
  pac.pac_enable = true;
  pac.pac_url = "http://wpad.corp.example/proxy.pac";
  for (const auto& [url, target] : std::vector<std::pair<std::string, std::string>>{
           {"https://someone:secret@files.example.org:8443/a?b#c",
            "https://files.example.org:8443/"},
           {"http://[fd00::1]/a", "http://[fd00::1]/"},
           {"http://files.example.org:443/a", "http://files.example.org:443/"},
       }) {
    SCOPED_TRACE(url);
    std::string given;
    const net::ProxySources sources{
        [](const char*) { return std::string(); }, [&] { return pac; },
        [&](const net::PacSource&,
            const std::string& script_url) -> utils::Result<std::vector<net::PacEntry>> {
          given = script_url;
          return {net::ParsePacResult("DIRECT"), {}};
        }};
    net::ChooseProxy(net::SplitAddress(url), sources);
    EXPECT_EQ(given, target);
  }
}

TEST(SystemProxyTest, ChoiceLineNamesNoCredential) {
  const std::string line =
      net::ChoiceLine(net::SplitAddress("https://someone:secret@files.example.org/a.ova"),
                      {"http://proxyuser:hunter2@p:3128", "the environment", "", {}});
  EXPECT_EQ(
      line,
      "Connecting to files.example.org through the proxy http://p:3128 (from the environment)");
  EXPECT_EQ(net::ChoiceLine(net::SplitAddress("https://files.example.org/a"),
                            {"", "the Mac's proxy settings", "", {}}),
            "Connecting to files.example.org directly (from the Mac's proxy settings)");
}

// As `scutil --proxy` prints the settings of a Mac with a secure web proxy and a PAC file,
// with the per-interface dictionary that follows on Macs with several services.
TEST(SystemProxyTest, ParseScutilProxy) {
  const char* text =
      "<dictionary> {\n"
      "  ExceptionsList : <array> {\n"
      "    0 : *.local\n"
      "    1 : 169.254/16\n"
      "  }\n"
      "  ExcludeSimpleHostnames : 1\n"
      "  FTPPassive : 1\n"
      "  HTTPEnable : 0\n"
      "  HTTPSEnable : 1\n"
      "  HTTPSPort : 3128\n"
      "  HTTPSProxy : proxy.corp.example\n"
      "  ProxyAutoConfigEnable : 1\n"
      "  ProxyAutoConfigURLString : http://wpad.corp.example/proxy.pac\n"
      "  SOCKSEnable : 0\n"
      "  __SCOPED__ : <dictionary> {\n"
      "    en0 : <dictionary> {\n"
      "      ExceptionsList : <array> {\n"
      "        0 : elsewhere.example\n"
      "      }\n"
      "      HTTPSEnable : 0\n"
      "    }\n"
      "  }\n"
      "}\n";
  const utils::Result<SystemProxySettings> parsed = net::ParseScutilProxy(text);
  ASSERT_FALSE(parsed.error) << parsed.error.text();
  const SystemProxySettings& s = parsed.value;
  EXPECT_EQ(s.exceptions, (std::vector<std::string>{"*.local", "169.254/16"}));
  EXPECT_TRUE(s.exclude_simple);
  EXPECT_FALSE(s.http_enable);
  EXPECT_TRUE(s.https_enable);
  EXPECT_EQ(s.https_proxy, "proxy.corp.example");
  EXPECT_EQ(s.https_port, 3128);
  EXPECT_TRUE(s.pac_enable);
  EXPECT_EQ(s.pac_url, "http://wpad.corp.example/proxy.pac");
  EXPECT_FALSE(s.socks_enable);
  EXPECT_FALSE(s.discovery);

  // What a Mac without any proxy prints.
  const utils::Result<SystemProxySettings> none = net::ParseScutilProxy(
      "<dictionary> {\n  ExceptionsList : <array> {\n    0 : *.local\n    1 : 169.254/16\n  }\n"
      "  FTPPassive : 1\n  HTTPEnable : 0\n  HTTPSEnable : 0\n}\n");
  ASSERT_FALSE(none.error) << none.error.text();
  EXPECT_FALSE(none.value.Any());

  for (const char* bad : {"", "HTTPSEnable : 1\n", "<dictionary> {\n  HTTPSEnable : 1\n",
                          "<dictionary> {\n  HTTPSEnable 1\n}\n", "<dictionary> {\n}\n}\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(net::ParseScutilProxy(bad).error);
  }
}

}  // namespace

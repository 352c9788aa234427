// Tests for choosing a download's proxy from the environment, and the TLS library by it.
#include "net/proxy/proxy.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http/system_tls.h"

namespace {

TEST(ProxyTest, ProxyForUrl) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    const char* proxy;
  } cases[] = {
      {"none set", {}, "https://host/x", ""},
      {"https", {{"HTTPS_PROXY", "http://p:1"}}, "https://host/x", "http://p:1"},
      {"upper case first",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
       "https://host/x",
       "http://up:1"},
      {"empty upper case",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}},
       "https://host/x",
       "http://low:1"},
      {"by scheme",
       {{"HTTPS_PROXY", "http://s:1"}, {"HTTP_PROXY", "http://h:1"}},
       "http://host/x",
       "http://h:1"},
      {"no http proxy for https", {{"HTTP_PROXY", "http://h:1"}}, "https://host/x", ""},
      {"bare host and port", {{"HTTPS_PROXY", "p:3128"}}, "https://host/x", "http://p:3128"},
      {"star", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://host/x", ""},
      {"domain and below",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.org, example.com"}},
       "https://dl.Example.com/x",
       ""},
      {"leading dot",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".example.com"}},
       "https://example.com/x",
       ""},
      {"suffix is not a domain",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "ample.com"}},
       "https://example.com/x",
       "http://p:1"},
      {"port must match",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}},
       "https://example.com/x",
       "http://p:1"},
      {"matching port",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:443"}},
       "https://example.com/x",
       ""},
      {"address",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3"}},
       "https://10.1.2.3:8443/x",
       ""},
      {"network",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://10.1.2.3/x",
       ""},
      {"outside the network",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://11.1.2.3/x",
       "http://p:1"},
      {"IPv6", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "::1"}}, "https://[::1]:8443/x", ""},
      {"upper-case NO_PROXY first",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.org"}, {"no_proxy", "host"}},
       "https://host/x",
       "http://p:1"},
      {"user info in the address",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "host"}},
       "https://u:pw@host/x",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(net::proxyForUrl(net::SplitAddress(c.url), env), c.proxy);
  }
}

TEST(ProxyTest, RedactProxy) {
  EXPECT_EQ(net::redactProxy("http://user:pw@proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(net::redactProxy("http://user@proxy:3128/"), "http://proxy:3128/");
  EXPECT_EQ(net::redactProxy("http://proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(net::redactProxy("user:p@ss@proxy:3128"), "proxy:3128");
}

// The platform's TLS library is kept off only when a download would go through a proxy
// that is itself reached over TLS.
TEST(ProxyTest, SystemTlsFits) {
  const std::vector<std::string> urls = {"https://download.example.org/vbox.dmg",
                                         "https://files.example.com/nebrix.ova"};
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool fits;
  } cases[] = {
      {"no proxy", {}, true},
      {"http proxy", {{"HTTPS_PROXY", "http://p:3128"}}, true},
      {"proxy without a scheme", {{"https_proxy", "p:3128"}}, true},
      {"https proxy", {{"HTTPS_PROXY", "https://p:3128"}}, false},
      {"https proxy, lower-case variable", {{"https_proxy", "https://p:3128"}}, false},
      {"https proxy, scheme in capitals", {{"HTTPS_PROXY", "HTTPS://p:3128"}}, false},
      {"https proxy, both hosts exempt",
       {{"HTTPS_PROXY", "https://p:3128"}, {"NO_PROXY", "example.org,example.com"}},
       true},
      {"https proxy, one host exempt",
       {{"HTTPS_PROXY", "https://p:3128"}, {"NO_PROXY", "example.org"}},
       false},
      {"https proxy for plain http only", {{"HTTP_PROXY", "https://p:3128"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(net::SystemTlsFits(urls, env), c.fits);
  }
}

}  // namespace

// Tests of the Mac's own proxy interfaces through the real CFNetwork; built on macOS only.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/proxy/system_proxy.h"
#include "settings.h"

namespace {

// A script that sends the release host through a proxy and the object store direct, as a
// company's PAC file may; dnsDomainIs compares names only, so nothing is looked up.
constexpr const char* kScript = R"(function FindProxyForURL(url, host) {
  if (dnsDomainIs(host, ".objects.example")) {
    return "DIRECT";
  }
  return "PROXY proxy.corp.example:3128; DIRECT";
})";

TEST(SystemProxyMacTest, PacScriptGivesEachAddressItsProxy) {
  struct Case {
    const char* url;
    const char* proxy;
  } cases[] = {
      {"https://files.example.org/vbox/ovas/nebrix-amd64.ova", "http://proxy.corp.example:3128"},
      {"https://bucket.objects.example/nebrix-amd64.ova", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const utils::Result<std::vector<net::PacEntry>> ran =
        net::RunPac({"", kScript, false}, c.url, PacTimeout);
    ASSERT_FALSE(ran.error) << ran.error.text();
    bool found = false;
    EXPECT_EQ(net::FirstUsable(ran.value, &found), c.proxy);
    EXPECT_TRUE(found);
  }
}

// A PAC file that cannot be fetched (nothing listens on the port) is an error, not a hang.
TEST(SystemProxyMacTest, PacFileThatCannotBeFetchedFails) {
  const utils::Result<std::vector<net::PacEntry>> ran = net::RunPac(
      {"http://127.0.0.1:1/proxy.pac", "", false}, "https://files.example.org/a.ova", PacTimeout);
  EXPECT_TRUE(ran.error);
}

}  // namespace

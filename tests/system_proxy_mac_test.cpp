// Tests of the Mac's own proxy interfaces through the real CFNetwork; built on macOS only.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/proxy/system_proxy.h"
#include "settings.h"

namespace {

using Ran = utils::Result<std::vector<net::PacEntry>>;

constexpr const char* kUrl = "https://files.example.org/vbox/ovas/nebrix-amd64.ova";

// A script that sends the release host through a proxy and the object store direct, as a
// company's PAC file may; dnsDomainIs compares names only, so nothing is looked up.
constexpr const char* kScript = R"(function FindProxyForURL(url, host) {
  if (dnsDomainIs(host, ".objects.example")) {
    return "DIRECT";
  }
  return "PROXY proxy.corp.example:3128; DIRECT";
})";

// A script whose FindProxyForURL returns answer for every address.
std::string Answering(const std::string& answer) {
  return "function FindProxyForURL(url, host) {\n  return \"" + answer + "\";\n}\n";
}

// The entries as text, "http a.example:1, direct", to compare whole lists.
std::string Render(const std::vector<net::PacEntry>& entries) {
  static const char* const kKinds[] = {"direct", "http", "https", "socks4", "socks5", "unknown"};
  std::string text;
  for (const net::PacEntry& entry : entries) {
    text += (text.empty() ? "" : ", ") + std::string(kKinds[static_cast<int>(entry.kind)]);
    if (entry.kind != net::PacEntry::Kind::kDirect) {
      text += " " + entry.host + ":" + std::to_string(entry.port);
    }
  }
  return text;
}

TEST(SystemProxyMacTest, PacScriptGivesEachAddressItsProxy) {
  struct Case {
    const char* url;
    const char* proxy;
  } cases[] = {
      {kUrl, "http://proxy.corp.example:3128"},
      {"https://bucket.objects.example/nebrix-amd64.ova", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Ran ran = net::RunPacScript(kScript, c.url, PacTimeout);
    ASSERT_FALSE(ran.error) << ran.error.text();
    EXPECT_EQ(net::UsableEntries(ran.value), std::vector<std::string>{c.proxy});
  }
}

// What CFNetwork hands over for an answer, entry by entry: a fallback list in its order, and a
// SOCKS entry as CFNetwork's one SOCKS type, which it speaks as SOCKS5 (socks5h).
TEST(SystemProxyMacTest, PacAnswerBecomesEntriesInOrder) {
  struct Case {
    const char* answer;
    const char* entries;
    const char* first;
  } cases[] = {
      {"PROXY a.corp.example:1; PROXY b.corp.example:2; DIRECT",
       "http a.corp.example:1, http b.corp.example:2, direct", "http://a.corp.example:1"},
      {"SOCKS socks.corp.example:1080", "socks5 socks.corp.example:1080",
       "socks5h://socks.corp.example:1080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const Ran ran = net::RunPacScript(Answering(c.answer), kUrl, PacTimeout);
    ASSERT_FALSE(ran.error) << ran.error.text();
    EXPECT_EQ(Render(ran.value), c.entries);
    const std::vector<std::string> usable = net::UsableEntries(ran.value);
    ASSERT_FALSE(usable.empty());
    EXPECT_EQ(usable.front(), c.first);
  }
}

// A script that does not parse is CFNetwork's error, given at once rather than at the time-out.
TEST(SystemProxyMacTest, PacScriptThatDoesNotParseFails) {
  const Ran ran = net::RunPacScript("function FindProxyForURL(url, host) { return \"DIRECT\";",
                                    kUrl, PacTimeout);
  ASSERT_TRUE(ran.error);
  EXPECT_EQ(ran.error.text().find("no answer within"), std::string::npos) << ran.error.text();
}

// A FindProxyForURL that never returns: the call gives up at its time-out, and the run it gave
// up (its source invalidated, its state CFNetwork's to release) leaves the next run on the same
// thread's run loop working. Both run on a thread of their own, waited for with a bound, so that
// a run that never returns fails the test instead of hanging it.
TEST(SystemProxyMacTest, PacScriptThatNeverReturnsTimesOutAndTheNextRunWorks) {
  struct Runs {
    Ran endless;
    Ran next;
  };
  auto promise = std::make_shared<std::promise<Runs>>();
  std::future<Runs> runs = promise->get_future();
  std::thread([promise] {
    Runs r;
    r.endless = net::RunPacScript("function FindProxyForURL(url, host) {\n  while (true) {}\n}\n",
                                  kUrl, std::chrono::milliseconds(200));
    r.next = net::RunPacScript(kScript, kUrl, PacTimeout);
    promise->set_value(std::move(r));
  }).detach();
  ASSERT_EQ(runs.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the runs did not return within 60 s";
  const Runs r = runs.get();
  ASSERT_TRUE(r.endless.error);
  EXPECT_EQ(r.endless.error.text(), "no answer within 200 ms");
  ASSERT_FALSE(r.next.error) << r.next.error.text();
  EXPECT_EQ(net::UsableEntries(r.next.value),
            std::vector<std::string>{"http://proxy.corp.example:3128"});
}

}  // namespace

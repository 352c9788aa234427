// Tests for the search of hosts lines that map the appliance's names to another address.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/host.h"
#include "host/stale_lines.h"
#include "test_util.h"

namespace {

// Lines that name the appliance's hosts with another address, as an earlier run with another
// -ip leaves them: found with their numbers, and only those.
TEST(HostsStaleTest, FindsNamesMappedElsewhere) {
  const std::vector<std::string> entries = host::generateHostsEntries("10.0.0.5", "example.com");
  struct Case {
    const char* name;
    std::string hosts;
    std::vector<std::size_t> lines;
  } cases[] = {
      {"one name", "127.0.0.1 localhost\n192.168.56.218 minio.example.com\n", {2}},
      {"all five",
       "192.168.56.218 nebrix.example.com\n192.168.56.218 casdoor.example.com\n"
       "192.168.56.218 minio.example.com\n192.168.56.218 temporal.example.com\n"
       "192.168.56.218 registry.example.com\n",
       {1, 2, 3, 4, 5}},
      {"commented out",
       "#192.168.56.218 nebrix.example.com\n  # 192.168.56.218 minio.example.com\n",
       {}},
      {"in a comment after the names",
       "192.168.56.218 other.example.com # nebrix.example.com\n",
       {}},
      {"an alias, tabs and CRLF",
       "\t192.168.56.218\tweb.example.com  registry.example.com\r\n",
       {1}},
      {"the same address, spaced otherwise",
       "10.0.0.5\t nebrix.example.com casdoor.example.com\n",
       {}},
      {"another address family", "::1 nebrix.example.com\n", {1}},
      {"a longer name",
       "192.168.56.218 nebrix.example.com.lab\n192.168.56.218 xnebrix.example.com\n",
       {}},
      {"the last line without newline", "\n\n192.168.56.218 casdoor.example.com", {3}},
      {"the right lines", "10.0.0.5 nebrix.example.com\n10.0.0.5 minio.example.com\n", {}},
  };
  for (const Case& c : cases) {
    utils::Result<host::HostsCheck> check = host::ReadHostsLines(c.hosts, entries);
    ASSERT_FALSE(check.error) << c.name;
    std::vector<std::size_t> lines;
    for (const host::NumberedLine& line : check.value.stale.first) lines.push_back(line.number);
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(check.value.stale.count, c.lines.size()) << c.name;
  }
}

// A line maps its names only when its first field is an address, as the resolver reads it with
// inet_pton; and it maps them elsewhere only when that address is not -ip's, however written.
TEST(HostsStaleTest, OnlyAnAddressInTheFirstFieldMapsNames) {
  struct Case {
    const char* name;
    std::string ip;
    std::string line;
    bool stale;
  } cases[] = {
      {"another IPv4 address", "10.0.0.5", "192.168.56.10 casdoor.example.com", true},
      {"a byte order mark before the address", "10.0.0.5",
       "\xEF\xBB\xBF"
       "192.168.56.218 casdoor.example.com",
       false},
      {"a zero width space before the address", "10.0.0.5",
       "\xE2\x80\x8B"
       "192.168.56.218 casdoor.example.com",
       false},
      {"a word in place of the address", "10.0.0.5", "gateway casdoor.example.com", false},
      {"an IPv4 address with a zone", "10.0.0.5", "192.168.56.10%en0 casdoor.example.com", false},
      {"an IPv4 address with a port", "10.0.0.5", "192.168.56.10:80 casdoor.example.com", false},
      {"a NUL in the address", "10.0.0.5",
       std::string("192.168.56.10\0x casdoor.example.com", 35), false},
      {"another IPv6 address", "10.0.0.5", "fd00::10 casdoor.example.com", true},
      {"an IPv6 address with its interface", "10.0.0.5", "fe80::1%lo0 casdoor.example.com", true},
      {"an IPv6 address with an empty interface", "10.0.0.5", "fe80::1% casdoor.example.com",
       false},
      {"the same IPv6 address written otherwise", "fd00::5", "FD00:0::5 casdoor.example.com",
       false},
      {"the same IPv6 address on another interface", "fe80::1%lo0",
       "fe80::1%en0 casdoor.example.com", true},
      {"an -ip that is no address", "gateway", "192.168.56.10 casdoor.example.com", true},
  };
  for (const Case& c : cases) {
    utils::Result<host::HostsCheck> check = host::ReadHostsLines(
        "127.0.0.1 localhost\n" + c.line + "\n", host::generateHostsEntries(c.ip, "example.com"));
    ASSERT_FALSE(check.error) << c.name;
    EXPECT_EQ(check.value.stale.count, c.stale ? 1U : 0U) << c.name;
  }
}

// The search for the names' common ending tests 64 places at a time: a stale line is found
// wherever the ending falls in those 64, with text after it or at the very end.
TEST(HostsStaleTest, FindsTheEndingAtEveryPlace) {
  const std::vector<std::string> entries = host::generateHostsEntries("10.0.0.5", "example.com");
  for (std::size_t pad = 0; pad < 150; ++pad) {
    for (const std::string& after : {std::string(), "\n#" + std::string(100, '-')}) {
      const std::string hosts =
          "#" + std::string(pad, '-') + "\n10.0.0.1 nebrix.example.com" + after;
      utils::Result<host::HostsCheck> check = host::ReadHostsLines(hosts, entries);
      ASSERT_FALSE(check.error);
      EXPECT_EQ(check.value.stale.count, 1U) << "padding " << pad << ", " << after.size();
    }
  }
}

// Through a file many read blocks long, read from its descriptor: stale lines anywhere, also
// across the seams between blocks, and the last line without a newline.
TEST(HostsStaleTest, FindsThemThroughALongFile) {
  std::string text;
  std::vector<std::size_t> stale;
  std::size_t number = 1;
  for (; text.size() < 3'000'000; ++number) {
    if (number % 9973 == 1) {
      text += "10.0.0.1 web.example.org registry.example.com\n";
      stale.push_back(number);
    } else {
      text += "0.0.0.0 ad" + std::to_string(number) + ".tracker.example.net\n";
    }
  }
  text += "10.0.0.1 nebrix.example.com";
  stale.push_back(number);
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("hosts"), text);
  const int fd = ::open(dir.Join("hosts").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  utils::Result<host::HostsCheck> check =
      host::ReadHostsLines(fd, host::generateHostsEntries("10.0.0.5", "example.com"));
  ::close(fd);
  ASSERT_FALSE(check.error);
  EXPECT_EQ(check.value.stale.count, stale.size());
  std::vector<std::size_t> first;
  for (const host::NumberedLine& line : check.value.stale.first) first.push_back(line.number);
  stale.resize(std::min(stale.size(), host::StaleLines::kKept));
  EXPECT_EQ(first, stale);
}

TEST(HostsStaleTest, WarningNamesTheLines) {
  struct Case {
    const char* name;
    std::size_t lines;
    std::string listed;
  } cases[] = {
      {"one", 1, "line 1 (10.0.0.1 nebrix.example.com)"},
      {"two", 2, "line 1 (10.0.0.1 nebrix.example.com) and line 2 (10.0.0.2 nebrix.example.com)"},
      {"three", 3,
       "line 1 (10.0.0.1 nebrix.example.com), line 2 (10.0.0.2 nebrix.example.com) and line 3 "
       "(10.0.0.3 nebrix.example.com)"},
      {"more than are listed", 12, "line 10 (10.0.0.10 nebrix.example.com) and 2 more lines"},
  };
  for (const Case& c : cases) {
    std::string hosts;
    for (std::size_t i = 1; i <= c.lines; ++i) {
      hosts += "10.0.0." + std::to_string(i) + " nebrix.example.com\n";
    }
    utils::Result<host::HostsCheck> check =
        host::ReadHostsLines(hosts, host::generateHostsEntries("10.0.0.99", "example.com"));
    const std::string warning = host::StaleLinesWarning("/etc/hosts", check.value.stale);
    EXPECT_TRUE(
        warning.starts_with("[WARN] /etc/hosts already maps the appliance's names to "
                            "another address on line 1 (10.0.0.1 nebrix.example.com)"))
        << warning;
    EXPECT_NE(warning.find(c.listed + ". macOS uses the first line that names a host, so those "
                                      "names may still lead to the old address: delete those "
                                      "lines, for example with: sudo nano /etc/hosts"),
              std::string::npos)
        << c.name << ": " << warning;
  }
}

// The stage warns after reading the file, whether or not it then adds anything.
TEST(HostsStaleTest, StageWarnsAfterReading) {
  testutil::TempDir dir;
  Settings settings;
  settings.HostsFile = dir.Join("hosts");
  const std::vector<std::string> entries = host::generateHostsEntries("10.0.0.5", "example.com");
  std::string hosts = "# old\n192.168.56.218 temporal.example.com\n";
  for (const std::string& entry : entries) hosts += entry + "\n";
  testutil::WriteFile(settings.HostsFile, hosts);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(host::AppendToHostsFile(entries, settings));
  EXPECT_EQ(testutil::StripTimestamps(testing::internal::GetCapturedStderr()),
            "[INFO] Reading hosts file: " + settings.HostsFile +
                "\n"
                "[INFO] Successfully read existing entries from hosts file.\n"
                "[WARN] " +
                settings.HostsFile +
                " already maps the appliance's names to another address on line 2 "
                "(192.168.56.218 temporal.example.com). macOS uses the first line that names a "
                "host, so those names may still lead to the old address: delete those lines, "
                "for example with: sudo nano " +
                settings.HostsFile +
                "\n"
                "[INFO] No new entries to add to the hosts file.\n");
}

}  // namespace

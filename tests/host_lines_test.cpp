// Tests for the hosts-file reader: white space trimming, line splitting and the entry filter.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/host.h"
#include "host/line_reader.h"
#include "host/whitespace.h"
#include "test_util.h"

namespace {

TEST(HostsTrimTest, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"empty", "", ""},
      {"only white space", " \t\r\n\v\f", ""},
      {"spaces and tabs", " \t 10.0.0.1 a.b\t ", "10.0.0.1 a.b"},
      {"inner white space kept", "a \t\xC2\xA0 b", "a \t\xC2\xA0 b"},
      {"next line U+0085", "\xC2\x85x\xC2\x85", "x"},
      {"no-break space U+00A0", "\xC2\xA0x\xC2\xA0", "x"},
      {"ogham space mark U+1680", "\xE1\x9A\x80x\xE1\x9A\x80", "x"},
      {"en quad U+2000", "\xE2\x80\x80x", "x"},
      {"hair space U+200A", "x\xE2\x80\x8A", "x"},
      {"line and paragraph separators U+2028 U+2029", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"narrow no-break space U+202F", "\xE2\x80\xAFx\xE2\x80\xAF", "x"},
      {"medium mathematical space U+205F", "\xE2\x81\x9Fx\xE2\x81\x9F", "x"},
      {"ideographic space U+3000", "\xE3\x80\x80x\xE3\x80\x80", "x"},
      {"mixed run", "\xE3\x80\x80 \xC2\xA0\tx\r\xE2\x80\x89\xC2\x85", "x"},
      // Characters that look blank or that other definitions count, but White_Space does not.
      {"zero width space U+200B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"byte order mark U+FEFF", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"mongolian vowel separator U+180E", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
      {"information separator U+001F", "\x1Fx\x1C", "\x1Fx\x1C"},
      {"NUL", std::string("\0x\0", 3), std::string("\0x\0", 3)},
      // Bytes that are not valid UTF-8 are not white space, even when they hold a white
      // space character's bytes.
      {"lone continuation byte", "\xA0x\x85", "\xA0x\x85"},
      {"truncated ideographic space", "\xE3\x80x\xE3\x80", "\xE3\x80x\xE3\x80"},
      {"overlong space", "\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0"},
      {"invalid byte next to white space", " \xFF x \xFE ", "\xFF x \xFE"},
      {"white space after a broken sequence", "x\xE3\xE3\x80\x80", "x\xE3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::TrimWhiteSpace(c.text), c.trimmed) << c.name;
  }
}

// Every line the reader yields, or its error.
struct Lines {
  std::vector<std::string> lines;
  std::string error;
  bool ends_without_newline = false;
};

Lines ReadAll(host::LineReader& reader) {
  Lines out;
  std::string_view line;
  while (reader.Next(&line)) {
    out.lines.emplace_back(line);
  }
  out.error = reader.error().text();
  out.ends_without_newline = reader.EndsWithoutNewline();
  return out;
}

// Reads the text both from memory and through a file, and checks both agree.
Lines ReadBothWays(const std::string& text) {
  host::LineReader in_memory(text);
  Lines from_memory = ReadAll(in_memory);

  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("hosts"), text);
  const int fd = ::open(dir.Join("hosts").c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  host::LineReader from_fd(fd);
  Lines from_file = ReadAll(from_fd);
  ::close(fd);

  EXPECT_EQ(from_memory.lines, from_file.lines);
  EXPECT_EQ(from_memory.error, from_file.error);
  EXPECT_EQ(from_memory.ends_without_newline, from_file.ends_without_newline);
  return from_file;
}

TEST(HostsLineReaderTest, SplitsLines) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    V lines;
    bool ends_without_newline;
  } cases[] = {
      {"empty", "", {}, false},
      {"one newline", "\n", {""}, false},
      {"final newline starts no line", "a\nb\n", {"a", "b"}, false},
      {"last line without newline", "a\nb", {"a", "b"}, true},
      {"crlf", "a\r\nb\r\n", {"a", "b"}, false},
      {"one cr dropped at the end", "a\r\r\nb\r", {"a\r", "b"}, true},
      {"lone cr inside a line kept", "a\rb\n", {"a\rb"}, false},
      {"blank lines", "\n\r\n\n", {"", "", ""}, false},
  };
  for (const Case& c : cases) {
    Lines got = ReadBothWays(c.text);
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.error, "") << c.name;
    EXPECT_EQ(got.ends_without_newline, c.ends_without_newline) << c.name;
  }
}

TEST(HostsLineReaderTest, LineLengthLimit) {
  const std::size_t max = host::LineReader::kMaxLineBytes;
  ASSERT_EQ(max, 65535u);
  const std::string x(max, 'x');
  const std::string too_long = "line 2 is longer than 65535 bytes";
  // second_line: the length of the second line when the text is read.
  struct Case {
    const char* name;
    std::string text;
    std::string error;
    std::size_t second_line;
  } cases[] = {
      {"65535 before the newline", "a\n" + x + "\nb\n", "", max},
      {"65536 before the newline", "a\n" + x + "x\nb\n", too_long, 0},
      {"65534 and a cr", "a\n" + x.substr(1) + "\r\nb\n", "", max - 1},
      {"65535 and a cr", "a\n" + x + "\r\nb\n", too_long, 0},
      {"last line of 65535 without newline", "a\n" + x, "", max},
      {"last line of 65536 without newline", "a\n" + x + "x", too_long, 0},
      {"last line of 65534 and a cr", "a\n" + x.substr(1) + "\r", "", max - 1},
      {"last line of 65535 and a cr", "a\n" + x + "\r", too_long, 0},
      // Long lines after a short one straddle the file reader's refills.
      {"many long lines", "a\n" + x + "\n" + x.substr(1) + "\r\n" + x + "\n" + x + "\n", "", max},
  };
  for (const Case& c : cases) {
    Lines got = ReadBothWays(c.text);
    EXPECT_EQ(got.error, c.error) << c.name;
    if (c.error.empty()) {
      ASSERT_GE(got.lines.size(), 2u) << c.name;
      EXPECT_EQ(got.lines[1].size(), c.second_line) << c.name;
      EXPECT_EQ(got.lines[1].find_first_not_of('x'), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(got.lines, std::vector<std::string>{"a"}) << c.name;
    }
  }
}

// Checks the text for the entries both from memory and through a file, and checks both agree.
utils::Result<host::HostsCheck> CheckBothWays(const std::string& text,
                                              const std::vector<std::string>& entries) {
  utils::Result<host::HostsCheck> from_memory = host::ReadHostsLines(text, entries);

  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("hosts"), text);
  const int fd = ::open(dir.Join("hosts").c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  utils::Result<host::HostsCheck> from_file = host::ReadHostsLines(fd, entries);
  ::close(fd);

  EXPECT_EQ(from_memory.value.present, from_file.value.present);
  EXPECT_EQ(from_memory.value.ends_without_newline, from_file.value.ends_without_newline);
  EXPECT_EQ(from_memory.error.text(), from_file.error.text());
  return from_file;
}

TEST(HostsLinesTest, FindsTrimmedNonEmptyLines) {
  const std::string text =
      "# comment \n\n  \t\r\n127.0.0.1\tlocalhost\r\n \xE3\x80\x80"
      "10.0.0.1 a.b\xC2\xA0\n10.0.0.1 a.b\n";
  utils::Result<host::HostsCheck> got =
      CheckBothWays(text, {"10.0.0.1 a.b", "# comment", "", " ", "127.0.0.1 localhost",
                           "127.0.0.1\tlocalhost", "10.0.0.1 a.b", "\t10.0.0.1 a.b\r"});
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.value.present,
            (std::vector<bool>{true, true, false, false, false, true, true, true}));

  // An over-long line fails the reading, also after every entry was found.
  got = CheckBothWays("10.0.0.1 a.b\n" + std::string(65536, 'x'), {"10.0.0.1 a.b"});
  EXPECT_EQ(got.error.text(), "line 2 is longer than 65535 bytes");
  EXPECT_TRUE(got.value.present.empty());
}

// Entries at either end of a file many read blocks long, and lines across the blocks' seams.
TEST(HostsLinesTest, FindsEntriesThroughALongFile) {
  std::string text = "10.0.0.1 first.example\n";
  for (int i = 0; text.size() < 3'000'000; ++i) {
    text += "0.0.0.0 ad" + std::to_string(i) + ".tracker.example.net" + std::string(i % 97, ' ') +
            "\r\n";
  }
  text += "10.0.0.1 last.example";
  utils::Result<host::HostsCheck> got =
      CheckBothWays(text, {"10.0.0.1 last.example", "0.0.0.0 ad20000.tracker.example.net",
                           "10.0.0.1 absent.example", "10.0.0.1 first.example"});
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.value.present, (std::vector<bool>{true, true, false, true}));
  EXPECT_TRUE(got.value.ends_without_newline);
}

TEST(HostsFilterTest, KeepsEntriesNotPresentAsATrimmedLine) {
  const std::string entry = "192.168.56.218 minio.example.com";
  struct Case {
    const char* name;
    std::string hosts;
    bool present;
  } cases[] = {
      {"same line", entry + "\n", true},
      {"spaces around", "   " + entry + "   \n", true},
      {"tabs around", "\t" + entry + "\t\n", true},
      {"crlf line end", entry + "\r\n", true},
      {"no-break and ideographic spaces around", "\xC2\xA0" + entry + "\xE3\x80\x80\n", true},
      {"last line without newline", "127.0.0.1 localhost\n" + entry, true},
      {"empty file", "", false},
      {"tab between address and name", "192.168.56.218\tminio.example.com\n", false},
      {"two spaces between address and name", "192.168.56.218  minio.example.com\n", false},
      {"second name on the line", entry + " minio\n", false},
      {"commented out", "#" + entry + "\n", false},
      {"commented out with a space", "# " + entry + "\n", false},
      {"other address", "10.0.0.1 minio.example.com\n", false},
      {"invalid UTF-8 before", "\xA0" + entry + "\n", false},
      {"invalid UTF-8 after", entry + "\xC2\n", false},
  };
  for (const Case& c : cases) {
    utils::Result<host::HostsCheck> check = CheckBothWays(c.hosts, {entry});
    ASSERT_FALSE(check.error) << c.name;
    std::vector<std::string> missing = host::filterNewEntries(check.value, {entry});
    EXPECT_EQ(missing.empty(), c.present) << c.name;
  }
}

TEST(HostsFilterTest, KeepsOrderAndWritesEntriesAsGiven) {
  std::vector<std::string> entries = host::generateHostsEntries(" 10.0.0.9", "lab.example.org ");
  EXPECT_EQ(entries, (std::vector<std::string>{
                         " 10.0.0.9 nebrix.lab.example.org ", " 10.0.0.9 casdoor.lab.example.org ",
                         " 10.0.0.9 minio.lab.example.org ", " 10.0.0.9 temporal.lab.example.org ",
                         " 10.0.0.9 registry.lab.example.org "}));
  // Compared trimmed, returned untouched and in the given order.
  utils::Result<host::HostsCheck> check = host::ReadHostsLines(
      "10.0.0.9 casdoor.lab.example.org\n10.0.0.9 temporal.lab.example.org\n", entries);
  ASSERT_FALSE(check.error);
  EXPECT_EQ(host::filterNewEntries(check.value, entries),
            (std::vector<std::string>{" 10.0.0.9 nebrix.lab.example.org ",
                                      " 10.0.0.9 minio.lab.example.org ",
                                      " 10.0.0.9 registry.lab.example.org "}));
  check = host::ReadHostsLines(
      "10.0.0.9 registry.lab.example.org\n10.0.0.9 minio.lab.example.org\n"
      "10.0.0.9 temporal.lab.example.org\n10.0.0.9 nebrix.lab.example.org\n"
      "10.0.0.9 casdoor.lab.example.org\n",
      entries);
  ASSERT_FALSE(check.error);
  EXPECT_TRUE(host::filterNewEntries(check.value, entries).empty());
}

}  // namespace

// Tests for the copy of the log in a file: appended run after run, each run's part started
// by a header that only the file gets, cut to its last lines when it grows past its bound,
// and no error where it cannot be written.
#include "utils/log_file.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings.h"
#include "test_util.h"
#include "utils/log.h"
#include "utils/os_version.h"

namespace {

// 2026/12/18 10:00:00, local time.
std::tm SomeTime() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 18;
  t.tm_hour = 10;
  return t;
}

// A run's header as one run of the program would write it.
const std::string kHeader = utils::FormatRunHeader(SomeTime(), "macOS 14.5", {"-ip", "10.0.0.5"});

// Logs lines as one run would, with the file open, and returns what standard error showed.
std::string LogRun(const std::string& path, const std::vector<std::string>& lines,
                   std::uint64_t bound = 1 << 20, std::uint64_t keep = 512 << 10) {
  testing::internal::CaptureStderr();
  utils::OpenLogFile(path, bound, keep, kHeader);
  for (const std::string& line : lines) utils::Log(line);
  utils::CloseLogFile();
  return testing::internal::GetCapturedStderr();
}

TEST(LogFileTest, AppendsEveryRunAfterItsHeader) {
  testutil::TempDir dir;
  const std::string path = dir.Join("nebrix-installer.log");
  testing::internal::CaptureStdout();
  const std::string first = LogRun(path, {"[INFO] first run", "[WARN] ends\n"});
  utils::Print("\rDownloaded: 1.00 of 2.00 MB");  // a progress redraw is no log line
  const std::string second = LogRun(path, {"[INFO] second run"});
  const std::string out = testing::internal::GetCapturedStdout();

  // The terminal shows the log lines alone.
  EXPECT_EQ(testutil::ReadFile(path), kHeader + first + kHeader + second);
  EXPECT_EQ(testutil::StripTimestamps(first + second),
            "[INFO] first run\n[WARN] ends\n[INFO] second run\n");
  EXPECT_EQ(out, "\rDownloaded: 1.00 of 2.00 MB");
}

TEST(LogFileTest, HeaderNamesTheRunAndShowsEachArgument) {
  const std::string start =
      "2026/12/18 10:00:00 ==== nebrix-installer " + std::string(ProgramVersion) + ", macOS 14.5, ";
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::string shown;  // the header after the system's version
  } cases[] = {
      {"none", {}, "no arguments"},
      {"plain",
       {"-ip", "10.0.0.5", "--domain=example.com"},
       "arguments: -ip 10.0.0.5 --domain=example.com"},
      {"spaces",
       {"-domain", "my site.example", " "},
       R"(arguments: -domain "my site.example" " ")"},
      {"empty", {"-ip", ""}, R"(arguments: -ip "")"},
      {"quotes and backslashes", {R"(a"b\c)", "it's"}, R"(arguments: "a\"b\\c" "it's")"},
      {"line ends and control characters",
       {"a\nb", "\r\t", std::string_view("x\0y\x1b\x7f", 5)},
       R"(arguments: "a\nb" "\r\t" "x\x00y\x1b\x7f")"},
      {"beyond ASCII", {"caf\xc3\xa9"}, "arguments: \"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::FormatRunHeader(SomeTime(), "macOS 14.5", c.args), start + c.shown + "\n")
        << c.name;
  }
  // What this system is called: "macOS 14.5" on a Mac (from sw_vers), the kernel's name and
  // release on Linux.
  EXPECT_TRUE(std::regex_match(utils::OsVersion(),
                               std::regex(R"(macOS [0-9]+(\.[0-9]+)*|Linux [0-9][!-~]*)")))
      << utils::OsVersion();
}

// The built program, run twice from a folder of its own: each run's part of the file beside
// it starts with its header, which the terminal never shows.
TEST(LogFileTest, EachRunOfTheProgramStartsWithItsHeader) {
  testutil::TempDir dir;
  const std::string program = dir.Join("nebrix-installer");
  std::filesystem::copy_file(NEBRIX_INSTALLER_BIN, program);
  const testutil::ScopedEnv not_under_sudo("SUDO_USER", std::nullopt);
  const std::string header = "==== nebrix-installer " + std::string(ProgramVersion) + ", " +
                             utils::OsVersion() + ", arguments: ";
  struct Case {
    std::vector<std::string> args;  // each ends the run at the usage text
    std::string shown;
  } cases[] = {
      {{"-h"}, "-h"},
      {{"-domain", "my site.example", "-ip", "", "--help"},
       R"(-domain "my site.example" -ip "" --help)"},
  };
  std::string want;  // the file, without its time stamps
  for (const Case& c : cases) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const testutil::ChildRun run = testutil::RunChild(argv, "", dir.path());
    EXPECT_EQ(run.exit_status, 0) << c.shown;
    EXPECT_EQ(run.out, "") << c.shown;
    const size_t usage = run.err.find("Usage of ");  // the usage text is no log line
    ASSERT_NE(usage, std::string::npos) << run.err;
    const std::string logged = testutil::StripTimestamps(run.err.substr(0, usage));
    EXPECT_EQ(logged,
              "[INFO] Detected architecture: amd64\n"
              "[INFO] Selected VM name: nebrix-amd64\n"
              "[INFO] Starting the OVA installation process...\n")
        << c.shown;
    want.append(header).append(c.shown).append("\n").append(logged);
  }
  const std::string file = testutil::ReadFile(dir.Join("nebrix-installer.log"));
  EXPECT_EQ(testutil::StripTimestamps(file), want);
  // The header carries the run's time like every line.
  EXPECT_TRUE(std::regex_search(
      file, std::regex(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ==== )")))
      << file;
}

TEST(LogFileTest, KeepsTheLastLinesWithinItsBound) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // what is left of before
  } cases[] = {
      {"within the bound", std::string(100, 'a') + "\n", std::string(100, 'a') + "\n"},
      {"cut at a line's start", std::string(200, 'a') + "\n" + std::string(60, 'b') + "\n",
       std::string(60, 'b') + "\n"},
      {"a tail that is one whole line", std::string(200, 'a') + "\n" + std::string(99, 'b') + "\n",
       std::string(99, 'b') + "\n"},
      {"no line start within the tail", std::string(300, 'a') + "\n", ""},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    const std::string path = dir.Join("nebrix-installer.log");
    testutil::WriteFile(path, c.before);
    LogRun(path, {"[INFO] this run"}, /*bound=*/256, /*keep=*/100);
    // The header follows the cut, whatever the cut left.
    EXPECT_EQ(testutil::StripTimestamps(testutil::ReadFile(path)),
              c.after + testutil::StripTimestamps(kHeader) + "[INFO] this run\n")
        << c.name;
  }
}

TEST(LogFileTest, FolderThatCannotBeWrittenIsNoError) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("a-file"), "");
  for (const std::string& path :
       {dir.Join("missing/nebrix-installer.log"), dir.Join("a-file/nebrix-installer.log")}) {
    EXPECT_EQ(testutil::StripTimestamps(LogRun(path, {"[INFO] still logged"})),
              "[INFO] still logged\n")
        << path;
    EXPECT_FALSE(testutil::Exists(path));
  }
  // A folder without write permission, for an ordinary user (root writes anyway).
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string locked = dir.Join("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
  EXPECT_EQ(testutil::RunUnprivileged([&] {
              utils::OpenLogFile(locked + "/nebrix-installer.log", 1 << 20, 512 << 10, kHeader);
              utils::Log("[INFO] still logged");
              utils::CloseLogFile();
              return testutil::Exists(locked + "/nebrix-installer.log") ? 1 : 0;
            }),
            0);
}

TEST(LogFileTest, SignalHandlerLinesGoToTheFileToo) {
  testutil::TempDir dir;
  const std::string path = dir.Join("nebrix-installer.log");
  const auto stamp_now = [] {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return utils::FormatLogLine(local, "").substr(0, 19);
  };
  testing::internal::CaptureStderr();
  utils::OpenLogFile(path, 1 << 20, 512 << 10, kHeader);
  utils::Log("[INFO] before");
  const std::string earliest = stamp_now();
  utils::LogFromSignalHandler("[WARN] from a handler");
  const std::string latest = stamp_now();
  utils::CloseLogFile();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(testutil::ReadFile(path), kHeader + err);
  EXPECT_EQ(testutil::StripTimestamps(err), "[INFO] before\n[WARN] from a handler\n");
  // The handler's line carries the local time, as Log would stamp it.
  const std::string stamp = err.substr(err.find('\n') + 1, 19);
  EXPECT_LE(earliest, stamp);
  EXPECT_LE(stamp, latest);
}

}  // namespace

// Tests for the console log line format and the failure pause.
#include "utils/log.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "test_util.h"
#include "utils/pause.h"

namespace {

std::tm Moment() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  return t;
}

TEST(LogTest, FormatsLines) {
  struct Case {
    std::string message;
    std::string line;
  } cases[] = {
      {"[INFO] plain", "2026/01/05 07:03:09 [INFO] plain\n"},
      {"[INFO] ends in newline\n", "2026/01/05 07:03:09 [INFO] ends in newline\n"},
      {"[ERROR] two\nlines", "2026/01/05 07:03:09 [ERROR] two\nlines\n"},
      {"[ERROR] output last\n\n", "2026/01/05 07:03:09 [ERROR] output last\n\n"},
      {"", "2026/01/05 07:03:09 \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::FormatLogLine(Moment(), c.message), c.line) << c.message;
  }
}

TEST(LogTest, LogfWritesOneStampedLineToStderr) {
  testing::internal::CaptureStderr();
  utils::Logf("[INFO] Download file path resolved: %s\n", "/x/y.dmg");
  utils::Logf("[INFO] %.2f MB (%.1f%%)", 1.005 * 1048576 / 1048576, 50.0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testutil::StripTimestamps(err),
            "[INFO] Download file path resolved: /x/y.dmg\n[INFO] 1.00 MB (50.0%)\n");
  EXPECT_NE(err, testutil::StripTimestamps(err));
}

TEST(LogDeathTest, FatalExitsWithOne) {
  EXPECT_EXIT(utils::Fatalf("[ERROR] Failed to get executable path: %s.", "gone"),
              testing::ExitedWithCode(1), "\\[ERROR\\] Failed to get executable path: gone\\.");
}

// Runs HoldOn with standard input fed from text (or closed at once) and reports the exit.
// Runs in the death test's child, which exits inside HoldOn: nothing it makes may need
// cleaning up afterwards, so the input comes through a pipe rather than a file.
void HoldOnWithInput(const utils::Error& error, const std::string& input) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  // The inputs are far smaller than a pipe's buffer: the write does not block.
  if (::write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    std::abort();
  }
  ::close(fds[1]);
  ::dup2(fds[0], STDIN_FILENO);
  utils::HoldOn(error);
}

TEST(PauseDeathTest, ExitStatusFollowsTheError) {
  struct Case {
    const char* input;
    bool failed;
  } cases[] = {{"", true}, {"", false}, {"typed text\n", true}, {"\n", false}};
  for (const Case& c : cases) {
    utils::Error error = c.failed ? utils::Error("disk space it not enough") : utils::Error();
    EXPECT_EXIT(HoldOnWithInput(error, c.input), testing::ExitedWithCode(c.failed ? 1 : 0),
                c.failed ? "\\[ERROR\\] disk space it not enough\n" : "")
        << "input " << testing::PrintToString(c.input);
  }
}

TEST(PauseTest, WaitEndsAtTheFirstNewline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abc\n", 4), 4);
  // The writer stays open: only the newline can end the wait.
  utils::WaitForEnter(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(PauseTest, PromptGoesToStandardOutput) {
  testing::internal::CaptureStdout();
  testutil::TempDir dir;
  std::string path = dir.Join("stdin");
  testutil::WriteFile(path, "");
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDONLY);
    ::dup2(fd, STDIN_FILENO);
    utils::HoldOn(utils::Error("boom"));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nPress Enter to exit ...\n");
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace

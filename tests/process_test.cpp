// Tests for the child-process runner.
#include "utils/process.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// Points PATH at one directory for the life of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (had_) {
      ::setenv("PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(ProcessTest, LookPath) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("tool"), "#!/bin/sh\n", 0755);
  testutil::WriteFile(dir.Join("plain"), "not executable\n", 0644);
  ScopedPath path("/nonexistent:" + dir.path());

  EXPECT_EQ(utils::LookPath("tool").value, dir.Join("tool"));
  utils::Result<std::string> plain = utils::LookPath("plain");
  ASSERT_TRUE(plain.error);
  EXPECT_EQ(plain.error.text(), "executable \"plain\" not found on the search path");
  EXPECT_TRUE(utils::LookPath("missing").error);
  EXPECT_EQ(utils::LookPath("/abs/tool").value, "/abs/tool");
}

TEST(ProcessTest, CapturesStreams) {
  const std::string script =
      "echo out1; echo err1 >&2; echo out2; echo err2 >&2; read line && echo \"stdin:$line\"; "
      "exit 0";
  struct Case {
    const char* name;
    bool combined;
    std::string output;
  } cases[] = {
      {"combined", true, "out1\nerr1\nout2\nerr2\n"},
      {"stderr only", false, "err1\nerr2\n"},
  };
  for (const Case& c : cases) {
    utils::Command command = utils::MakeCommand("/bin/sh", {"-c", script});
    utils::Result<std::string> result =
        c.combined ? utils::CombinedOutput(command) : utils::StderrOutput(command);
    EXPECT_FALSE(result.error) << c.name << ": " << result.error.text();
    EXPECT_EQ(result.value, c.output) << c.name;
  }
}

TEST(ProcessTest, DescribesFailures) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    utils::Command command;
    std::string output;
    std::string error;
  } cases[] = {
      {"exit status", utils::MakeCommand("/bin/sh", {"-c", "echo no; exit 3"}), "no\n",
       "exit status 3"},
      {"signal", utils::MakeCommand("/bin/sh", {"-c", "kill -TERM $$"}), "",
       "killed by signal 15 (" + std::string(strsignal(SIGTERM)) + ")"},
      {"missing program", utils::MakeCommand(dir.Join("VBoxManage"), {"list", "vms"}), "",
       "cannot start " + dir.Join("VBoxManage") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    utils::Result<std::string> result = utils::CombinedOutput(c.command);
    EXPECT_EQ(result.value, c.output) << c.name;
    EXPECT_EQ(result.error.text(), c.error) << c.name;
  }
}

TEST(ProcessTest, FailedLookupIsTheCommandsError) {
  ScopedPath path("/nonexistent");
  utils::Command command = utils::MakeCommand("open", {"-a", "VirtualBox"});
  ASSERT_TRUE(command.error);
  EXPECT_EQ(utils::Start(command).text(), "executable \"open\" not found on the search path");
  EXPECT_EQ(utils::CombinedOutput(command).error.text(), command.error.text());
}

TEST(ProcessTest, StartDoesNotWait) {
  testutil::TempDir dir;
  const std::string marker = dir.Join("marker");
  auto begin = std::chrono::steady_clock::now();
  utils::Error error = utils::Start(utils::MakeCommand(
      "/bin/sh", {"-c", "echo loud; echo louder >&2; sleep 2; touch " + marker}));
  auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(error);
  EXPECT_LT(elapsed, std::chrono::seconds(1));
  EXPECT_FALSE(testutil::Exists(marker));
}

}  // namespace

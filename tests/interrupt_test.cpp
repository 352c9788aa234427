// Tests for the interruption handler, each in a child process that the signal ends.
#include "utils/interrupt.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "test_util.h"
#include "utils/error.h"
#include "utils/process.h"

namespace {

// Runs body in a child with the handler installed and standard output going to out_path;
// returns the signal that ended the child, or 0 when it exited.
int SignalThatEnds(const std::string& out_path, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    utils::HandleInterruptions();
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

class InterruptTest : public testing::Test {
 protected:
  testutil::TempDir dir_;
};

class InterruptSignalTest : public InterruptTest, public testing::WithParamInterface<int> {};

TEST_P(InterruptSignalTest, RemovesRegisteredFilesErasesTheLineAndEndsBySignal) {
  const int signal_number = GetParam();
  const std::string registered = dir_.Join("script.sh");
  const std::string forgotten = dir_.Join("forgotten.sh");
  const std::string unrelated = dir_.Join("download.part");
  for (const std::string& path : {registered, forgotten, unrelated}) {
    testutil::WriteFile(path, "x");
  }

  const int ended_by = SignalThatEnds(dir_.Join("out"), [&] {
    utils::ForgetOnInterrupt(utils::RemoveOnInterrupt(forgotten));
    utils::RemoveOnInterrupt(registered);
    ::raise(signal_number);
  });

  EXPECT_EQ(ended_by, signal_number);
  EXPECT_FALSE(testutil::Exists(registered));
  EXPECT_TRUE(testutil::Exists(forgotten));
  EXPECT_TRUE(testutil::Exists(unrelated));
  EXPECT_EQ(testutil::ReadFile(dir_.Join("out")), "\r\033[K");
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptSignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == SIGINT    ? "INT"
                                  : info.param == SIGTERM ? "TERM"
                                                          : "HUP";
                         });

// A signal that arrives while a file is being created waits until the file is registered,
// and then removes it.
TEST_F(InterruptTest, DeferredSignalComesAfterTheRegistration) {
  const std::string created = dir_.Join("script.sh");
  const std::string reached = dir_.Join("reached");

  const int ended_by = SignalThatEnds(dir_.Join("out"), [&] {
    utils::InterruptsDeferred deferred;
    ::raise(SIGINT);
    testutil::WriteFile(reached, "");
    testutil::WriteFile(created, "x");
    utils::RemoveOnInterrupt(created);
  });

  EXPECT_EQ(ended_by, SIGINT);
  EXPECT_TRUE(testutil::Exists(reached));
  EXPECT_FALSE(testutil::Exists(created));
}

// While a tool registered for the wait runs (as the import does), an interruption lets it
// cancel and roll back first: SIGTERM and SIGHUP pass SIGINT on to it once, a Ctrl-C of the
// terminal has reached it already, and a SIGINT sent to the installer alone is not passed
// on, so the wait gives up after its limit. The run still ends by the signal.
TEST_F(InterruptTest, LetsTheToolCancelFirst) {
  struct Case {
    const char* name;
    int signal;
    const char* target;  // whom the tool sends the signal to: "$PPID" the installer, "0" all
    bool rolled_back;
    std::chrono::milliseconds limit = std::chrono::seconds(20);
  } cases[] = {
      {"SIGTERM", SIGTERM, "$PPID", true},
      {"SIGHUP", SIGHUP, "$PPID", true},
      {"Ctrl-C in the terminal", SIGINT, "0", true},
      {"SIGINT to the installer alone", SIGINT, "$PPID", false, std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    const std::string marker = dir_.Join("rolled-back");
    const std::string pid_file = dir_.Join("tool.pid");
    ::unlink(marker.c_str());
    // The tool: rolls back for a second on SIGINT, and otherwise runs for some seconds.
    const std::string tool = utils::Sprintf(
        "trap 'sleep 1; echo rolled > \"%s\"; exit 1' INT; echo $$ > \"%s\"; kill -%d %s; "
        "i=0; while [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done",
        marker.c_str(), pid_file.c_str(), c.signal, c.target);
    const int ended_by = SignalThatEnds(dir_.Join("out"), [&] {
      ::setpgid(0, 0);  // its own process group, as a terminal's foreground job
      utils::FollowCombinedOutput(
          utils::MakeCommand("/bin/sh", {"-c", tool}), [](std::string_view) {}, c.limit);
    });

    EXPECT_EQ(ended_by, c.signal) << c.name;
    // Already there when the run has ended, after the tool's second of rolling back.
    EXPECT_EQ(testutil::Exists(marker), c.rolled_back) << c.name;
    EXPECT_EQ(testutil::ReadFile(dir_.Join("out")), "\r\033[K") << c.name;
    if (!c.rolled_back) ::kill(std::stoi(testutil::ReadFile(pid_file)), SIGKILL);
  }
}

}  // namespace

// Tests for the interruption handler, each in a child process that the signal ends.
#include "utils/interrupt.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "test_util.h"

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

}  // namespace

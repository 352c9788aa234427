// The rehearsal tool: what it refuses to touch, its usage, a run by hand in the pretend Mac
// that a rehearsal left, a second run while one is in progress, and a Ctrl-C in a
// rehearsal's download, slowed for it, that a run by hand resumes.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ova_fixture.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

testutil::ChildRun Tool(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{NEBRIX_SANDBOX_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::RunChild(argv, "", cwd);
}

// Everything below dir: each path with, for a file, its content.
std::string Snapshot(const std::string& dir) {
  std::string listing;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    listing += entry.path().string();
    if (entry.is_regular_file()) listing += " = " + testutil::ReadFile(entry.path().string());
    listing += "\n";
  }
  return listing;
}

TEST(SandboxToolTest, RefusesWhatItDidNotMake) {
  testutil::TempDir cwd;
  fs::create_directories(cwd.Join("notes"));
  testutil::WriteFile(cwd.Join("notes/todo.txt"), "mine\n");
  testutil::WriteFile(cwd.Join("plain-file"), "mine too\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;  // a part of what it says on standard error
  } cases[] = {
      {{"notes"}, 1, "is not an empty directory nor a pretend Mac made by nebrix-sandbox"},
      {{"."}, 1, "is not an empty directory nor a pretend Mac made by nebrix-sandbox"},
      {{"plain-file"}, 1, "is not an empty directory nor a pretend Mac made by nebrix-sandbox"},
      {{"run", "notes"}, 1, "is not a pretend Mac made by nebrix-sandbox"},
      // The option comes before the directory, which is checked as without it.
      {{"--slow-download", "notes"},
       1,
       "is not an empty directory nor a pretend Mac made by nebrix-sandbox"},
      {{"run", "--slow-download", "notes"}, 1, "is not a pretend Mac made by nebrix-sandbox"},
      {{"run", "--slow-download"}, 2, "nebrix-sandbox: no directory named\n\nusage:"},
      {{"run", "missing"}, 1, "is not a pretend Mac made by nebrix-sandbox"},
      // What was wrong, in one line, then the usage.
      {{"-x"},
       2,
       "nebrix-sandbox: unknown option -x\n\nusage: nebrix-sandbox [--slow-download] DIR"},
      {{"--dir"},
       2,
       "nebrix-sandbox: unknown option --dir\n\nusage: nebrix-sandbox [--slow-download] DIR"},
      {{}, 2, "nebrix-sandbox: no directory named\n\nusage: nebrix-sandbox [--slow-download] DIR"},
      {{"notes", "more"},
       2,
       "nebrix-sandbox: unexpected more after the directory (one directory only)\n\nusage:"},
      {{"run"},
       2,
       "nebrix-sandbox: no directory named\n\nusage: nebrix-sandbox [--slow-download] DIR"},
      {{"run", "-h"},
       2,
       "nebrix-sandbox: unknown option -h\n\nusage: nebrix-sandbox [--slow-download] DIR"},
      {{"run", "notes", "-ip", "10.0.0.5"},
       2,
       "nebrix-sandbox: unexpected -ip after the directory (the installer's options go after "
       "--)\n\nusage:"},
  };
  const std::string before = Snapshot(cwd.path());
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    testutil::ChildRun run = Tool(c.args, cwd.path());
    EXPECT_EQ(run.exit_status, c.status);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(Snapshot(cwd.path()), before);
  }
}

TEST(SandboxToolTest, HelpPrintsTheUsage) {
  testutil::TempDir cwd;
  for (const char* flag : {"-h", "--help"}) {
    testutil::ChildRun run = Tool({flag}, cwd.path());
    EXPECT_EQ(run.exit_status, 0) << flag;
    EXPECT_EQ(run.out.rfind("usage: nebrix-sandbox [--slow-download] DIR\n", 0), 0U) << run.out;
    EXPECT_TRUE(fs::is_empty(cwd.path())) << flag;
  }
}

// A pretend Mac of its own is made anew, and a run by hand in it takes the given options.
TEST(SandboxToolTest, RemakesItsOwnMachineAndRunsItByHand) {
  testutil::TempDir cwd;
  ASSERT_EQ(Tool({"mac"}, cwd.path()).exit_status, 0);
  testutil::WriteFile(cwd.Join("mac/left-over"), "from an earlier rehearsal\n");

  testutil::ChildRun again = Tool({"mac"}, cwd.path());
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_FALSE(testutil::Exists(cwd.Join("mac/left-over")));

  testutil::ChildRun by_hand = Tool({"run", "mac", "--", "-ip", "10.0.0.5"}, cwd.path());
  EXPECT_EQ(by_hand.exit_status, 0) << by_hand.err;
  const std::string hosts = testutil::ReadFile(cwd.Join("mac/etc/hosts"));
  EXPECT_NE(hosts.find("192.168.56.218 nebrix.example.com\n"), std::string::npos) << hosts;
  EXPECT_NE(hosts.find("10.0.0.5 registry.example.com\n"), std::string::npos) << hosts;
  // Only the calls of the run by hand are listed after it: the VM was there already.
  EXPECT_EQ(by_hand.out.find("VBoxManage import"), std::string::npos) << by_hand.out;
  EXPECT_NE(by_hand.out.find("VBoxManage list vms\n"), std::string::npos) << by_hand.out;
}

// Polls until done() holds, for at most 60 s; returns whether it did.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// While a rehearsal runs, neither a run by hand nor another rehearsal in the same pretend Mac
// may replace its installer or empty the machine: both are refused in one line, and the
// rehearsal completes.
TEST(SandboxToolTest, RefusesASecondRunAtTheSameTime) {
  testutil::TempDir cwd;
  testutil::StartedChild first = testutil::StartChild({NEBRIX_SANDBOX_TOOL, "mac"}, "", cwd.path());
  // Once the first run's installer is in the pretend Mac, it may be running.
  const bool started = WaitFor(
      [&] { return testutil::Exists(cwd.Join("mac/Users/nebrix/Downloads/sandbox.conf")); });
  const std::string refusal = "nebrix-sandbox: another run is already in progress in " +
                              cwd.Join("mac") +
                              "; it was left as it is. Wait for that run to end.\n";
  for (const std::vector<std::string>& second :
       {std::vector<std::string>{"run", "mac"}, std::vector<std::string>{"mac"}}) {
    testutil::ChildRun refused = Tool(second, cwd.path());
    EXPECT_EQ(refused.exit_status, 1) << second.size();
    EXPECT_EQ(refused.err, refusal) << second.size();
    EXPECT_EQ(refused.out, "") << second.size();
  }
  testutil::ChildRun rehearsal = testutil::WaitChild(first);
  ASSERT_TRUE(started);
  EXPECT_EQ(rehearsal.exit_status, 0) << rehearsal.err;
  EXPECT_NE(rehearsal.out.find("Second run ended with exit status 0"), std::string::npos)
      << rehearsal.out;
}

// A Ctrl-C in the terminal during the rehearsal's appliance download reaches the whole
// foreground job. With --slow-download a person has the time for it: the download, which
// otherwise takes about a second, is still going two seconds after it began. The tool waits
// for the installer to end, then ends by the signal too; a run by hand finds the mirror at the
// same address and fetches only the rest of the appliance.
TEST(SandboxToolTest, CtrlCInTheSlowedDownloadThenARunByHandResumes) {
  testutil::TempDir cwd;
  // setsid makes the tool lead a process group of its own, as a shell's foreground job.
  testutil::StartedChild tool = testutil::StartChild(
      {"/usr/bin/setsid", NEBRIX_SANDBOX_TOOL, "--slow-download", "mac"}, "", cwd.path());
  const std::string downloads = cwd.Join("mac/Users/nebrix/Downloads/");
  // Once the record beside the partial appliance lists what arrived.
  const bool in_download = WaitFor([&] {
    return testutil::ReadFile(downloads + "nebrix-amd64.ova.part.info").find("\nheld 0-") !=
           std::string::npos;
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const bool still_downloading = !testutil::Exists(downloads + "nebrix-amd64.ova") &&
                                 testutil::Exists(downloads + "nebrix-amd64.ova.part");
  ::kill(-tool.pid, SIGINT);
  const bool ended = WaitFor([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(tool.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == tool.pid;
  });
  if (!ended) ::kill(-tool.pid, SIGKILL);
  testutil::ChildRun interrupted = testutil::WaitChild(tool);
  ASSERT_TRUE(in_download) << interrupted.err;
  ASSERT_TRUE(ended);
  EXPECT_TRUE(still_downloading) << interrupted.err;
  EXPECT_EQ(interrupted.term_signal, SIGINT) << interrupted.out;
  // The tool saw the installer end before it ended itself, and ran nothing more.
  EXPECT_NE(interrupted.out.find("First run ended with signal 2 ("), std::string::npos)
      << interrupted.out;
  EXPECT_NE(interrupted.out.find("To carry on where it stopped: "), std::string::npos);
  EXPECT_EQ(interrupted.out.find("Second run"), std::string::npos) << interrupted.out;
  EXPECT_TRUE(testutil::Exists(downloads + "nebrix-amd64.ova.part"));

  testutil::ChildRun again = Tool({"run", "mac"}, cwd.path());
  EXPECT_EQ(again.exit_status, 0) << again.err;
  const std::string resuming = "[INFO] Resuming download at ";
  const size_t at = again.err.find(resuming);
  ASSERT_NE(at, std::string::npos) << again.err;
  EXPECT_GT(std::stod(again.err.substr(at + resuming.size())), 0.0) << again.err;
  EXPECT_TRUE(testutil::ReadFile(downloads + "nebrix-amd64.ova") ==
              testutil::OvaFixture("nebrix-amd64", {.disk_bytes = size_t{6} << 20}));
}

}  // namespace

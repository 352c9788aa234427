// The rehearsal tool: what it refuses to touch, its usage, and a run by hand in the pretend
// Mac that a rehearsal left.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
      {{"run", "missing"}, 1, "is not a pretend Mac made by nebrix-sandbox"},
      {{"-x"}, 2, "usage: nebrix-sandbox DIR"},
      {{"--dir"}, 2, "usage: nebrix-sandbox DIR"},
      {{}, 2, "usage: nebrix-sandbox DIR"},
      {{"notes", "more"}, 2, "usage: nebrix-sandbox DIR"},
      {{"run"}, 2, "usage: nebrix-sandbox DIR"},
      {{"run", "-h"}, 2, "usage: nebrix-sandbox DIR"},
      {{"run", "notes", "-ip", "10.0.0.5"}, 2, "usage: nebrix-sandbox DIR"},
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
    EXPECT_EQ(run.out.rfind("usage: nebrix-sandbox DIR\n", 0), 0U) << run.out;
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

}  // namespace

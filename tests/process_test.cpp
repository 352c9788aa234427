// Tests for the child-process runner.
#include "utils/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "standin_machine.h"
#include "test_util.h"

namespace {

// Makes dir the working directory for the life of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(::open(".", O_RDONLY | O_DIRECTORY)) {
    if (old_ < 0 || ::chdir(dir.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir;
  }
  ~ScopedCwd() {
    if (old_ >= 0 && ::fchdir(old_) != 0) ADD_FAILURE() << "cannot return to the old directory";
    if (old_ >= 0) ::close(old_);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  int old_;
};

// The directories of the system's standard search path.
std::vector<std::string> DefaultDirs() {
  std::string path(::confstr(_CS_PATH, nullptr, 0), '\0');
  ::confstr(_CS_PATH, path.data(), path.size());
  path.resize(std::strlen(path.c_str()));
  std::vector<std::string> dirs;
  std::stringstream in(path);
  for (std::string dir; std::getline(in, dir, ':');) dirs.push_back(dir);
  return dirs;
}

TEST(ProcessTest, LookPath) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("tool"), "#!/bin/sh\n", 0755);
  testutil::WriteFile(dir.Join("plain"), "not executable\n", 0644);
  testutil::ScopedEnv path("PATH", "/nonexistent:" + dir.path());

  EXPECT_EQ(utils::LookPath("tool").value, dir.Join("tool"));
  utils::Result<std::string> plain = utils::LookPath("plain");
  ASSERT_TRUE(plain.error);
  EXPECT_EQ(plain.error.text(), "executable \"plain\" not found on the search path");
  EXPECT_TRUE(utils::LookPath("missing").error);
  EXPECT_EQ(utils::LookPath("/abs/tool").value, "/abs/tool");
}

// A program named like the tool, left in the working directory or below it, is never found
// nor run, whatever empty or relative entries PATH holds.
TEST(ProcessTest, SearchSkipsTheWorkingDirectory) {
  testutil::TempDir dir;
  const std::string planted = "#!/bin/sh\necho planted\n";
  std::filesystem::create_directories(dir.Join("work/bin"));
  std::filesystem::create_directories(dir.Join("trusted"));
  std::filesystem::create_directories(dir.Join("empty"));
  testutil::WriteFile(dir.Join("work/tool"), planted, 0755);
  testutil::WriteFile(dir.Join("work/bin/tool"), planted, 0755);
  testutil::WriteFile(dir.Join("trusted/tool"), "#!/bin/sh\necho trusted\n", 0755);
  const std::string trusted = dir.Join("trusted");
  const std::string empty = dir.Join("empty");
  const std::string not_found = "executable \"tool\" not found on the search path";
  struct Case {
    const char* name;
    std::string entries;  // PATH, with T for the trusted directory and E for an empty one
    bool found;           // the trusted tool is found and run; otherwise nothing is
  } cases[] = {
      {"leading empty entry", ":T", true},
      {"empty entry in between", "E::T", true},
      {"trailing empty entry", "E:", false},
      {"only an empty entry", ":", false},
      {"dot", ".:T", true},
      {"dot slash", "./:E", false},
      {"relative directory", "bin:T", true},
      {"relative directory last", "E:bin", false},
  };
  ScopedCwd cwd(dir.Join("work"));
  for (const Case& c : cases) {
    std::string value;
    for (char ch : c.entries) {
      value += ch == 'T' ? trusted : ch == 'E' ? empty : std::string(1, ch);
    }
    testutil::ScopedEnv path("PATH", value);
    utils::Result<std::string> run = utils::CombinedOutput(utils::MakeCommand("tool", {}));
    EXPECT_EQ(run.value, c.found ? "trusted\n" : "") << c.name;
    EXPECT_EQ(run.error.text(), c.found ? "" : not_found) << c.name;
  }
}

// Without PATH, or with an empty one, the system's standard path is searched, and the
// working directory still is not.
TEST(ProcessTest, SearchWithoutPathUsesTheSystemDefault) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("nebrix-planted"), "#!/bin/sh\necho planted\n", 0755);
  ScopedCwd cwd(dir.path());
  const std::vector<std::string> defaults = DefaultDirs();
  const std::optional<std::string> values[] = {std::nullopt, ""};
  for (const std::optional<std::string>& value : values) {
    const char* name = value ? "empty" : "unset";
    testutil::ScopedEnv path("PATH", value);
    utils::Result<std::string> sh = utils::LookPath("sh");
    ASSERT_FALSE(sh.error) << name << ": " << sh.error.text();
    const std::string sh_dir = std::filesystem::path(sh.value).parent_path().string();
    EXPECT_NE(std::find(defaults.begin(), defaults.end(), sh_dir), defaults.end())
        << name << ": " << sh.value;
    EXPECT_EQ(utils::LookPath("nebrix-planted").error.text(),
              "executable \"nebrix-planted\" not found on the search path")
        << name;
  }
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

// The output is handed over while the child still runs: this child goes on only once the
// first piece has arrived (or gives up after some seconds and says so).
TEST(ProcessTest, FollowsOutputAsItArrives) {
  testutil::TempDir dir;
  const std::string go = dir.Join("go");
  const std::string script = "printf one; i=0; while [ ! -e '" + go +
                             "' ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; "
                             "[ -e '" +
                             go + "' ] && printf two >&2 || printf late; exit 4";
  std::vector<std::string> pieces;
  utils::Result<std::string> result = utils::FollowCombinedOutput(
      utils::MakeCommand("/bin/sh", {"-c", script}),
      [&](std::string_view piece) {
        pieces.emplace_back(piece);
        testutil::WriteFile(go, "");
      },
      std::chrono::milliseconds(0));
  EXPECT_EQ(result.value, "onetwo");
  EXPECT_EQ(result.error.text(), "exit status 4");
  EXPECT_EQ(pieces, (std::vector<std::string>{"one", "two"}));
}

// A command's unset variables are not in its environment; the others are passed on.
TEST(ProcessTest, UnsetEnvironmentVariables) {
  testutil::ScopedEnv language("LC_ALL", "C");
  testutil::ScopedEnv lang("LANG", "C");
  testutil::ScopedEnv kept("NEBRIX_TEST_KEPT", "kept");
  testutil::ScopedEnv prefixed("LC_ALLX", "x");
  utils::Command command = utils::MakeCommand(
      "/bin/sh", {"-c", "echo \"${LC_ALL-unset} ${LANG-unset} $NEBRIX_TEST_KEPT $LC_ALLX\""});
  EXPECT_EQ(utils::CombinedOutput(command).value, "C C kept x\n");
  command.unset_env = {"LC_ALL", "LANG"};
  EXPECT_EQ(utils::CombinedOutput(command).value, "unset unset kept x\n");
}

// A followed child leads a process group of its own, which the terminal's signals to the
// installer's group do not reach; other children stay in the installer's group.
TEST(ProcessTest, FollowedChildHasItsOwnProcessGroup) {
  const utils::Command command = utils::MakeCommand("/bin/sh", {"-c", "ps -o pid= -o pgid= -p $$"});
  const auto group_is_own = [](const std::string& ps) {
    std::istringstream in(ps);
    long pid = 0;
    long pgid = 0;
    in >> pid >> pgid;
    return pid != 0 && pid == pgid;
  };
  EXPECT_TRUE(group_is_own(utils::FollowCombinedOutput(
                               command, [](std::string_view) {}, std::chrono::milliseconds(0))
                               .value));
  EXPECT_FALSE(group_is_own(utils::CombinedOutput(command).value));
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
  testutil::ScopedEnv path("PATH", "/nonexistent");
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

// Tests for the hosts stage end to end: reading, filtering and the privileged append through
// the osascript stand-in, on a hosts file in a temporary directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/host.h"
#include "host/privileged_append.h"
#include "settings.h"
#include "test_util.h"

namespace {

const std::string kStandins = std::string(NEBRIX_TESTS_DIR) + "/standins";

using testutil::ScopedEnv;

std::string CurrentPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/bin:/bin";
}

// A pretend machine: the stand-ins first on PATH, a hosts file and a script directory of
// its own.
class HostsStageTest : public testing::Test {
 protected:
  HostsStageTest()
      : path_("PATH", kStandins + ":" + CurrentPath()),
        standin_root_("STANDIN_ROOT", root_.path()) {
    settings_.HostsFile = root_.Join("hosts");
    settings_.TempDir = root_.Join("tmp");
    std::filesystem::create_directory(settings_.TempDir);
  }

  std::string Calls() const { return testutil::ReadFile(root_.Join(".standin/calls.log")); }
  int OsascriptCalls() const {
    const std::string calls = Calls();
    int n = 0;
    for (std::size_t pos = 0; (pos = calls.find("osascript -e", pos)) != std::string::npos; ++pos) {
      ++n;
    }
    return n;
  }
  // What is left in the script directory.
  std::vector<std::string> LeftInTemp() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(settings_.TempDir)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // Runs the stage, returning its error text and its log without time stamps.
  std::pair<std::string, std::string> RunStage(const std::string& ip, const std::string& domain) {
    testing::internal::CaptureStderr();
    utils::Error err = host::AddToHosts(ip, domain, settings_);
    return {err.text(), testutil::StripTimestamps(testing::internal::GetCapturedStderr())};
  }

  testutil::TempDir root_;
  ScopedEnv path_;
  ScopedEnv standin_root_;
  Settings settings_;
};

const std::vector<std::string> kEntries = {
    "192.168.56.218 nebrix.example.com", "192.168.56.218 casdoor.example.com",
    "192.168.56.218 minio.example.com", "192.168.56.218 temporal.example.com",
    "192.168.56.218 registry.example.com"};

// Whether path is a script path the stage makes in dir: "nebrix-hosts-", 24 hex digits, ".sh".
bool IsScriptPath(const std::string& path, const std::string& dir) {
  const std::string prefix = dir + "/nebrix-hosts-";
  if (path.size() != prefix.size() + 24 + 3 || !path.starts_with(prefix) ||
      !path.ends_with(".sh")) {
    return false;
  }
  return path.find_first_not_of("0123456789abcdef", prefix.size()) == path.size() - 3;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

TEST_F(HostsStageTest, AppendsOnlyMissingEntriesInServiceOrder) {
  const std::string base = "127.0.0.1 localhost\n";
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // empty: unchanged
  } cases[] = {
      {"empty file", "", Lines(kEntries)},
      {"none present", base, base + Lines(kEntries)},
      {"some present, trimmed", base + "  " + kEntries[3] + "\r\n\t" + kEntries[0] + "\n",
       base + "  " + kEntries[3] + "\r\n\t" + kEntries[0] + "\n" +
           Lines({kEntries[1], kEntries[2], kEntries[4]})},
      {"near copies do not count", "#" + kEntries[0] + "\n192.168.56.218\tcasdoor.example.com\n",
       "#" + kEntries[0] + "\n192.168.56.218\tcasdoor.example.com\n" + Lines(kEntries)},
      {"last line without newline", "127.0.0.1 localhost", base + Lines(kEntries)},
      {"last line ending in a lone cr", "127.0.0.1 localhost\r",
       "127.0.0.1 localhost\r\n" + Lines(kEntries)},
      {"all present", Lines(kEntries), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(settings_.HostsFile, c.before);
    const int calls_before = OsascriptCalls();

    auto [err, log] = RunStage("192.168.56.218", "example.com");
    EXPECT_EQ(err, "");
    const bool appends = !c.after.empty();
    EXPECT_EQ(testutil::ReadFile(settings_.HostsFile), appends ? c.after : c.before);
    EXPECT_EQ(OsascriptCalls() - calls_before, appends ? 1 : 0);
    EXPECT_EQ(log,
              "[INFO] Adding entries to hosts file...\n"
              "[INFO] Reading hosts file: " +
                  settings_.HostsFile +
                  "\n"
                  "[INFO] Successfully read existing entries from hosts file.\n" +
                  (appends ? "[INFO] Successfully added entries to hosts file with elevated "
                             "privileges (macOS).\n"
                           : "[INFO] No new entries to add to the hosts file.\n") +
                  "[INFO] Successfully added entries to hosts file.\n");
    EXPECT_TRUE(LeftInTemp().empty());

    // A second run finds everything in place.
    const std::string settled = testutil::ReadFile(settings_.HostsFile);
    EXPECT_EQ(RunStage("192.168.56.218", "example.com").first, "");
    EXPECT_EQ(testutil::ReadFile(settings_.HostsFile), settled);
  }
}

TEST_F(HostsStageTest, ShellCharactersReachTheFileAsTheyAre) {
  const std::string pwned = root_.Join("pwned");
  struct Case {
    const char* name;
    std::string ip;
    std::string domain;
  } cases[] = {
      {"quotes", "10.0.0.1'\"", "a'b\"c.example.com"},
      {"single quote breakout", "10.0.0.1", "x'; touch " + pwned + "; echo '"},
      {"double quote breakout", "10.0.0.1\"; touch " + pwned + "; \"", "example.com"},
      {"command substitution", "$(touch " + pwned + ")", "`touch " + pwned + "`.example.com"},
      {"variables and semicolons", "$HOME;${PATH};$0", "$$;$1;example.com"},
      {"backslashes and printf directives", "\\n\\\\%s%d\\", "%%\\'example.com"},
      {"newline and leading dash", "-n 10.0.0.1", "ex\nample.com\n; touch " + pwned},
      {"AppleScript quoting", "\\\" & (do shell script \"touch " + pwned + "\") & \"",
       "example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(settings_.HostsFile, "127.0.0.1 localhost\n");
    EXPECT_EQ(RunStage(c.ip, c.domain).first, "");
    EXPECT_EQ(testutil::ReadFile(settings_.HostsFile),
              "127.0.0.1 localhost\n" + Lines(host::generateHostsEntries(c.ip, c.domain)));
    EXPECT_FALSE(testutil::Exists(pwned));
    EXPECT_TRUE(LeftInTemp().empty());
  }
}

TEST_F(HostsStageTest, FailedAppendLeavesTheFileAndNoScript) {
  const std::string before = "127.0.0.1 localhost\n";
  struct Case {
    const char* name;
    std::string path;  // PATH for the run
    bool cancel;
    std::string error;
  } cases[] = {
      {"cancelled prompt", kStandins + ":" + CurrentPath(), true,
       "failed to update hosts file: failed to execute osascript: "
       "execution error: User canceled. (-128)\n - exit status 1"},
      {"osascript missing", root_.Join("nowhere"), false,
       "failed to update hosts file: failed to execute osascript:  - "
       "executable \"osascript\" not found on the search path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(settings_.HostsFile, before);
    if (c.cancel) {
      std::filesystem::create_directories(root_.Join(".standin"));
      testutil::WriteFile(root_.Join(".standin/fail-osascript"), "");
    }
    ScopedEnv path("PATH", c.path);

    auto [err, log] = RunStage("192.168.56.218", "example.com");
    EXPECT_EQ(err, c.error);
    // The failure is the driver's to report; this stage logs no error line of its own.
    EXPECT_EQ(log,
              "[INFO] Adding entries to hosts file...\n"
              "[INFO] Reading hosts file: " +
                  settings_.HostsFile +
                  "\n"
                  "[INFO] Successfully read existing entries from hosts file.\n");
    EXPECT_EQ(testutil::ReadFile(settings_.HostsFile), before);
    EXPECT_TRUE(LeftInTemp().empty());
    std::filesystem::remove(root_.Join(".standin/fail-osascript"));
  }
}

TEST_F(HostsStageTest, UnreadableHostsFileFailsBeforeAnyPrompt) {
  const std::string hosts = settings_.HostsFile;
  struct Case {
    const char* name;
    std::string content;  // written to the hosts path unless it is made a directory
    bool directory;
    std::string error;
  } cases[] = {
      {"missing", "", false, "cannot open hosts file: " + hosts + ": No such file or directory"},
      {"a directory", "", true, "error reading hosts file: Is a directory"},
      {"over-long line", kEntries[0] + "\n" + std::string(65536, '#') + "\n", false,
       "error reading hosts file: line 2 is longer than 65535 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(hosts);
    if (c.directory) {
      std::filesystem::create_directory(hosts);
    } else if (!c.content.empty()) {
      testutil::WriteFile(hosts, c.content);
    }

    auto [err, log] = RunStage("192.168.56.218", "example.com");
    EXPECT_EQ(err, "failed to update hosts file: " + c.error);
    EXPECT_EQ(log,
              "[INFO] Adding entries to hosts file...\n"
              "[INFO] Reading hosts file: " +
                  hosts + "\n[ERROR] Error reading hosts file: " + c.error + "\n");
    EXPECT_EQ(OsascriptCalls(), 0);
    if (c.content.empty() && !c.directory) {
      EXPECT_FALSE(testutil::Exists(hosts));
    }
  }
}

TEST_F(HostsStageTest, ScriptThatCannotBeWrittenRunsNothing) {
  testutil::WriteFile(settings_.HostsFile, "");
  // The error is prefix, the script path, then suffix.
  const std::string context = "failed to update hosts file: failed to write temporary script: ";
  struct Case {
    const char* name;
    std::string temp_dir;
    std::string prefix;
    std::string suffix;
  } cases[] = {
      {"missing directory", root_.Join("gone"), context + "cannot create ",
       ": No such file or directory"},
      {"directory name a shell would read", root_.Join("a b$(x)"), context + "script path ",
       " holds characters other than letters, digits, \"/\", \".\", \"_\" and \"-\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directory(root_.Join("a b$(x)"));
    settings_.TempDir = c.temp_dir;
    std::string err = RunStage("192.168.56.218", "example.com").first;
    ASSERT_TRUE(err.starts_with(c.prefix) && err.ends_with(c.suffix)) << err;
    EXPECT_TRUE(IsScriptPath(
        err.substr(c.prefix.size(), err.size() - c.prefix.size() - c.suffix.size()), c.temp_dir))
        << err;
    EXPECT_EQ(OsascriptCalls(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(root_.Join("a b$(x)")));
  }
}

// A file planted at the first candidate script path is never opened, truncated or run: the
// append goes on with the next candidate.
TEST_F(HostsStageTest, TakenScriptPathIsSkipped) {
  const std::string first = root_.Join("tmp/script-1.sh");
  const std::string second = root_.Join("tmp/script-2.sh");
  const std::string target = root_.Join("target");
  const std::string ran = root_.Join("planted-script-ran");
  const std::string planted = "#!/bin/sh\ntouch " + ran + "\n";
  struct Case {
    const char* name;
    bool symlink;
    bool target_exists;
  } cases[] = {
      {"regular file", false, false},
      {"symbolic link to a file", true, true},
      {"dangling symbolic link", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(settings_.HostsFile, "");
    std::filesystem::remove(target);
    if (c.target_exists) {
      testutil::WriteFile(target, planted, 0755);
    }
    if (c.symlink) {
      std::filesystem::create_symlink(target, first);
    } else {
      testutil::WriteFile(first, planted, 0755);
    }
    struct stat planted_before {};
    ASSERT_EQ(::lstat(first.c_str(), &planted_before), 0);

    std::vector<std::string> candidates = {first, second};
    std::size_t next = 0;
    testing::internal::CaptureStderr();
    utils::Error err = host::writeEntriesToHostsFileWithPrivileges(
        settings_.HostsFile, kEntries, false, [&] { return candidates.at(next++); });
    testing::internal::GetCapturedStderr();

    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(next, 2u);
    EXPECT_EQ(testutil::ReadFile(settings_.HostsFile), Lines(kEntries));
    EXPECT_NE(Calls().find("bash " + second + "\""), std::string::npos);
    EXPECT_EQ(Calls().find(first), std::string::npos);
    EXPECT_FALSE(testutil::Exists(second));
    EXPECT_FALSE(testutil::Exists(ran));
    // The planted path is as it was, and so is whatever a link there points to.
    struct stat planted_after {};
    ASSERT_EQ(::lstat(first.c_str(), &planted_after), 0);
    EXPECT_EQ(planted_after.st_ino, planted_before.st_ino);
    EXPECT_EQ(planted_after.st_size, planted_before.st_size);
    if (c.symlink) {
      EXPECT_EQ(testutil::Exists(target), c.target_exists);
      if (c.target_exists) {
        EXPECT_EQ(testutil::ReadFile(target), planted);
      }
    } else {
      EXPECT_EQ(testutil::ReadFile(first), planted);
    }
    std::filesystem::remove(first);
  }
}

// Two appends at the same time: each writes its own script, and each hosts file gets its own
// entries. The osascript in front of the stand-in notes the script it was given and holds on
// a moment, so that both scripts exist at once.
TEST_F(HostsStageTest, ConcurrentAppendsUseTheirOwnScripts) {
  const std::string bin = root_.Join("bin");
  std::filesystem::create_directory(bin);
  testutil::WriteFile(
      bin + "/osascript",
      "#!/bin/sh\n"
      "script=$(printf '%s' \"$2\" | sed -n 's/^do shell script \"bash \\(.*\\)\" with "
      "administrator privileges$/\\1/p')\n"
      "stat -c '%a %n' \"$script\" >>\"$STANDIN_ROOT/seen\"\n"
      "sleep 0.5\n"
      "exec " +
          kStandins + "/osascript \"$@\"\n",
      0755);
  ScopedEnv path("PATH", bin + ":" + kStandins + ":" + CurrentPath());
  const mode_t old_mask = ::umask(022);

  Settings a = settings_, b = settings_;
  a.HostsFile = root_.Join("hosts-a");
  b.HostsFile = root_.Join("hosts-b");
  testutil::WriteFile(a.HostsFile, "");
  testutil::WriteFile(b.HostsFile, "");
  utils::Error err_a, err_b;
  testing::internal::CaptureStderr();
  std::thread first([&] { err_a = host::AddToHosts("10.0.0.1", "a.example", a); });
  std::thread second([&] { err_b = host::AddToHosts("10.0.0.2", "b.example", b); });
  first.join();
  second.join();
  testing::internal::GetCapturedStderr();
  ::umask(old_mask);

  EXPECT_FALSE(err_a) << err_a.text();
  EXPECT_FALSE(err_b) << err_b.text();
  EXPECT_EQ(testutil::ReadFile(a.HostsFile),
            Lines(host::generateHostsEntries("10.0.0.1", "a.example")));
  EXPECT_EQ(testutil::ReadFile(b.HostsFile),
            Lines(host::generateHostsEntries("10.0.0.2", "b.example")));
  // Each script: a new file in the script directory, rwxr-xr-x, under a plain name.
  std::vector<std::string> seen;
  std::string text = testutil::ReadFile(root_.Join("seen"));
  for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
    seen.push_back(text.substr(pos, end - pos));
  }
  ASSERT_EQ(seen.size(), 2u) << text;
  EXPECT_NE(seen[0], seen[1]);
  for (const std::string& line : seen) {
    EXPECT_TRUE(line.starts_with("755 ") && IsScriptPath(line.substr(4), settings_.TempDir))
        << line;
  }
  EXPECT_TRUE(LeftInTemp().empty());
}

}  // namespace

// The shipped program itself, as built, with nothing of the tests' settings in it: a copy run
// in a folder of its own, in a network namespace of its own (no traffic leaves the machine),
// with a clean environment and no input. Every line it prints is compared with the lines a
// user on a Mac without VirtualBox would see, up to the first download, which cannot reach
// its server. A line that only this build prints shows here and nowhere else.
#include <curl/curl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// The VirtualBox 7.1.6 installer image for Intel Macs, on VirtualBox's own download server.
const char kInstallerUrl[] =
    "https://download.virtualbox.org/virtualbox/7.1.6/VirtualBox-7.1.6-167084-OSX.dmg";
const char kInstallerHost[] = "download.virtualbox.org";
const char kInstallerFile[] = "VirtualBox-7.1.6-167084-OSX.dmg";
// A proxy on loopback, which in the run's new network namespace is down, with nothing that
// listens on it.
const char kClosedProxy[] = "http://127.0.0.1:1";

// The free space the root volume needs, in whole GiB.
constexpr std::uint64_t kRequiredGB = 30;

// The path of a program found in PATH's directories, or "" when none has it.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    dir += "/";
    dir += name;
    if (::access(dir.c_str(), X_OK) == 0) return dir;
  }
  return "";
}

// The network interfaces that /proc/self/net/dev lists, one a line as "  NAME: counters"
// below two header lines without a colon: a run in a namespace of its own sees only "lo".
std::vector<std::string> Interfaces(const std::string& net_dev) {
  std::vector<std::string> names;
  std::stringstream lines(net_dev);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    const size_t start = line.find_first_not_of(' ');
    if (colon != std::string::npos && start < colon) {
      names.push_back(line.substr(start, colon - start));
    }
  }
  return names;
}

// How a command runs in a network namespace of its own: util-linux's unshare, with --net as
// root (CI), or -rn (a user namespace that maps us to root in it, and a network namespace)
// otherwise and where root may not make one. Empty command and the reason when neither works.
struct Isolation {
  std::vector<std::string> command;
  std::string problem;
};

Isolation FindIsolation() {
  const std::string unshare = FindOnPath("unshare");
  if (unshare.empty()) {
    return {{}, "util-linux's unshare is not in PATH (Debian's util-linux package holds it)"};
  }
  std::vector<std::vector<std::string>> tries;
  if (::geteuid() == 0) tries.push_back({unshare, "--net"});
  tries.push_back({unshare, "-rn"});
  std::string problem;
  for (const std::vector<std::string>& isolation : tries) {
    std::vector<std::string> argv = isolation;
    argv.insert(argv.end(), {"cat", "/proc/self/net/dev"});
    const testutil::ChildRun probe = testutil::RunChild(argv);
    if (probe.exit_status == 0 && Interfaces(probe.out) == std::vector<std::string>{"lo"}) {
      return {isolation, ""};
    }
    problem += "\n  unshare " + isolation[1] + ": exit status " +
               std::to_string(probe.exit_status) + ", " +
               (probe.exit_status == 0 ? "interfaces seen:\n" + probe.out : probe.err);
  }
  return {{},
          "the program cannot be given a network namespace of its own here, and must not reach "
          "the network (as root, unshare --net needs CAP_SYS_ADMIN; as another user, unshare -rn "
          "needs unprivileged user namespaces):" +
              problem};
}

const Isolation& NetworkIsolation() {
  static const Isolation isolation = FindIsolation();
  return isolation;
}

// The free space of the root volume in whole GiB, as statfs gives it to an ordinary user.
std::uint64_t FreeGB() {
  struct statfs st {};
  if (::statfs("/", &st) != 0) return 0;
  return (static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_bsize)) >> 30;
}

// The lines before the options are read: the appliance's architecture and VM name, logged at
// start-up, and the start of the run.
const char kStartLines[] =
    "[INFO] Detected architecture: amd64\n"
    "[INFO] Selected VM name: nebrix-amd64\n"
    "[INFO] Starting the OVA installation process...\n";

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -disk string\n"
         "    \tDisk path for checking available space (default \"C:\")\n"
         "  -domain string\n"
         "    \tDomain name to add to hosts file (default \"example.com\")\n"
         "  -ip string\n"
         "    \tIP address for the virtual machine (default \"192.168.56.218\")\n";
}

// A run on a Mac without VirtualBox up to the first download, which fails with the client's
// text for the installer image's address; or, without room on the root volume, up to the
// space check.
std::string RunLines(const std::string& dir, std::uint64_t free_gb, const std::string& client) {
  std::string lines = std::string(kStartLines) +
                      "[INFO] Detected macOS. Using disk path: /\n"
                      "[INFO] Checking available disk space...\n";
  const std::string gb = std::to_string(free_gb);
  if (free_gb < kRequiredGB) {
    return lines + "[INFO] The remaining space on disk / is " + gb +
           " GB, which does not meet the requirement (>= " + std::to_string(kRequiredGB) +
           " GB).\n"
           "[ERROR] disk space it not enough\n";
  }
  return lines + "[INFO] The remaining space on disk / is " + gb +
         " GB.\n"
         "[INFO] Installing VirtualBox...\n"
         "[INFO] Checking if VirtualBox is already installed...\n"
         "[INFO] Checking VirtualBox installation status for darwin...\n"
         "[INFO] /Applications/VirtualBox.app is not installed.\n"
         "[INFO] Attempting to install VirtualBox for darwin...\n"
         "[INFO] Installing VirtualBox on macOS...\n"
         "[INFO] Starting to determine the download URL ...\n"
         "[INFO] Determining the correct download URL for the operating system and "
         "architecture...\n"
         "[INFO] Detected macOS x86_64 architecture.\n"
         "[INFO] Download file path resolved: " +
         dir + "/" + kInstallerFile +
         "\n"
         "[ERROR] failed to download VirtualBox installer: failed to download file: failed to "
         "make HTTP GET request: " +
         client + "\n";
}

// libcurl's own texts for the two failures, as its error buffer words them: a name that does
// not resolve (lib/hostip.c, "Could not resolve %s: %s" with "host" and the name), and a
// connection that fails (lib/connect.c, "Failed to connect to %s port %u after %ld ms: %s"
// with the proxy's host and port when there is one, and curl_easy_strerror's text). A refused
// connect and a loopback that is down alike end in CURLE_COULDNT_CONNECT.
std::string UnresolvedHost() {
  return std::string("GET ") + kInstallerUrl + ": Could not resolve host: " + kInstallerHost;
}
std::string UnreachableProxy() {
  return std::string("GET ") + kInstallerUrl + " (through proxy " + kClosedProxy +
         "): Failed to connect to 127.0.0.1 port 1 after 0 ms: " +
         curl_easy_strerror(CURLE_COULDNT_CONNECT);
}

// The milliseconds libcurl counted before a connection failed: 0 but on a loaded machine.
std::string SameWait(const std::string& log) {
  static const std::regex kWait(" port ([0-9]+) after [0-9]+ ms: ");
  return std::regex_replace(log, kWait, " port $1 after 0 ms: ");
}

struct ReleaseCase {
  const char* name;
  std::vector<std::string> args;
  // Beside PATH (kept), LANG and TZ (fixed): nothing else of the tests' environment.
  std::vector<std::string> env;
  // The error text of the first download, or "" for a run that the options end.
  std::string client;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class ReleaseBinaryTest : public testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseBinaryTest, PrintsEveryLineAUserSees) {
  const ReleaseCase& c = GetParam();
  const Isolation& isolation = NetworkIsolation();
  ASSERT_FALSE(isolation.command.empty()) << isolation.problem;
  const std::string env = FindOnPath("env");
  ASSERT_FALSE(env.empty()) << "env is not in PATH";

  // The program keeps its log and its downloads beside itself, and locks that folder.
  testutil::TempDir dir;
  const std::string program = dir.Join("nebrix-installer");
  fs::copy_file(NEBRIX_INSTALLER_BIN, program);

  const char* path = std::getenv("PATH");
  std::vector<std::string> argv = {env, "-i", std::string("PATH=") + (path != nullptr ? path : ""),
                                   "LANG=C", "TZ=UTC"};
  argv.insert(argv.end(), c.env.begin(), c.env.end());
  argv.insert(argv.end(), isolation.command.begin(), isolation.command.end());
  argv.push_back(program);
  argv.insert(argv.end(), c.args.begin(), c.args.end());

  // No input: the failure pause reads its end at once.
  const std::uint64_t free_before = FreeGB();
  const testutil::ChildRun run = testutil::RunChild(argv, "", dir.path());
  const std::uint64_t free_after = FreeGB();

  const std::string err = SameWait(testutil::StripTimestamps(run.err));
  if (c.client.empty()) {
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(err, kStartLines + Usage(program));
    EXPECT_EQ(run.out, "");
  } else {
    // Other runs may take or free space on the volume while this one runs.
    const std::string expected = RunLines(dir.path(), free_before, c.client);
    const std::string expected_after = RunLines(dir.path(), free_after, c.client);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(err, err == expected_after ? expected_after : expected);
    EXPECT_EQ(run.out, "\nPress Enter to exit ...\n");
  }
  // Nothing else is left beside the program: no lock file, no partial download of a file
  // of which nothing arrived.
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"nebrix-installer", "nebrix-installer.log"}));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ReleaseBinaryTest,
    testing::Values(
        // The usage text, before any stage.
        ReleaseCase{"Help", {"-h"}, {}, ""},
        // No proxy anywhere: the installer image's server name does not resolve.
        ReleaseCase{"Direct", {}, {}, UnresolvedHost()},
        // A proxy from the environment, which the user set and needs no line of its own.
        ReleaseCase{"EnvironmentProxy",
                    {},
                    {std::string("HTTPS_PROXY=") + kClosedProxy},
                    UnreachableProxy()}),
    [](const testing::TestParamInfo<ReleaseCase>& info) { return info.param.name; });

}  // namespace

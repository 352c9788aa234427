// Rehearses the whole installation on a pretend Mac (a first run on a clean machine, then a
// second run that finds everything done), or runs the sandbox installer once more, by hand,
// in a pretend Mac made before.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "machine.h"
#include "machine_dir.h"
#include "run_command.h"
#include "utils/io.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): not declared on macOS

namespace {

// How long a run waits, once the installer has ended, for the tools it started and left
// running (open) to end too.
constexpr int kStartedToolsMillis = 30000;

// Waits until every process holding the write end of a pipe has ended, that is, until a
// read from read_fd sees its end; at most for millis. False when the time ran out.
bool WaitForWriters(int read_fd, int millis) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{read_fd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char byte = 0;
    const ssize_t n = utils::RetryOnEintr([&] { return ::read(read_fd, &byte, 1); });
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

namespace fs = std::filesystem;

// Runs the installer in the machine with the given arguments and the terminal's output
// streams, and with no input unless keep_input; returns its exit status (128 + the signal
// when a signal ended it, as a shell says) once the installer and every tool it started have
// ended, so that the stand-ins' call log is complete. The installer does not wait for open;
// each process it starts inherits the write end of a pipe, whose end shows when the last of
// them is gone.
//
// A Ctrl-C in the terminal reaches the installer and this program alike. As system(3) does,
// this program ignores SIGINT and SIGQUIT while the installer runs (which gets them as usual)
// and waits for it: the installer may take a while to end, waiting for VBoxManage to roll an
// import back, and the mirror must serve until then.
int RunInstaller(const sandbox::Machine& machine, const std::vector<std::string>& args = {},
                 bool keep_input = false) {
  // The machine's entries replace the surroundings' entries of the same name.
  std::vector<std::string> env = machine.Environment();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& kv : machine.Environment()) replaced |= kv.starts_with(name);
    if (!replaced) env.push_back(entry);
  }
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::string program = machine.Installer();
  std::vector<std::string> arg_strings = args;
  std::vector<char*> argv{program.data()};
  for (std::string& arg : arg_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int alive[2];
  if (::pipe(alive) != 0) return 127;
  ::fcntl(alive[0], F_SETFD, FD_CLOEXEC);  // only the write end goes to the installer

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!keep_input) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t terminal_signals;
  sigemptyset(&terminal_signals);
  sigaddset(&terminal_signals, SIGINT);
  sigaddset(&terminal_signals, SIGQUIT);
  posix_spawnattr_setsigdefault(&attr, &terminal_signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_int {};
  struct sigaction old_quit {};
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(alive[1]);
  int status = 0;
  if (rc == 0) utils::RetryOnEintr([&] { return ::waitpid(pid, &status, 0); });
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  if (rc != 0) {
    ::close(alive[0]);
    return 127;
  }
  if (!WaitForWriters(alive[0], kStartedToolsMillis)) {
    std::fprintf(stderr, "sandbox: a tool the installer started was still running after %d s\n",
                 kStartedToolsMillis / 1000);
  }
  ::close(alive[0]);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// "exit status N", or the signal that ended a run.
std::string Ending(int status) {
  if (status <= 128) return "exit status " + std::to_string(status);
  const char* name = strsignal(status - 128);
  return "signal " + std::to_string(status - 128) + " (" + (name != nullptr ? name : "?") + ")";
}

void Banner(const std::string& text) {
  std::printf("\n==== %s\n\n", text.c_str());
  std::fflush(stdout);
}

// The mirror's pace for a run: slow enough for a person to watch, and slower still for the
// appliance when asked.
sandbox::MachineOptions Pace(bool slow_download) {
  sandbox::MachineOptions options;
  options.slow_mirror = true;
  if (slow_download) options.appliance_seconds = sandbox::kSlowApplianceSeconds;
  return options;
}

// Before a run with kSlowDownload.
void SayDownloadIsSlow() {
  std::printf(
      "The appliance download lasts about %d s (%s): press Ctrl-C during it to\n"
      "see what is kept.\n\n",
      sandbox::kSlowApplianceSeconds, sandbox::kSlowDownload);
  std::fflush(stdout);
}

// The rehearsal: a new pretend Mac in root, a first and a second run.
int Rehearse(const fs::path& root, bool slow_download) {
  if (!sandbox::MakeFreshRoot(root)) return 1;
  sandbox::Machine machine(root.string(), NEBRIX_SANDBOX_INSTALLER, NEBRIX_STANDINS_DIR,
                           Pace(slow_download));
  machine.SetMacProxy(true);  // the downloads go through the proxy of the Mac's settings
  // An import interrupted before left its settings file in the way: the first run's dry run
  // of the import finds it, and its folder is set aside.
  const fs::path left = machine.Path("/Users/nebrix/VirtualBox VMs/nebrix-amd64");
  fs::create_directories(left);
  std::ofstream(left / "nebrix-amd64.vbox") << "<VirtualBox/>\n";

  Banner("First run on a clean machine (" + machine.Installer() + ")");
  // Said first, so that the run's warning about it comes as no surprise.
  std::printf(
      "Planted before this run, to show a recovery: the settings file that an interrupted\n"
      "import leaves behind, in\n    %s\nThe run's [WARN] about it, before the import, is "
      "expected: the installer moves\nthat folder aside and imports.\n\n",
      left.c_str());
  if (slow_download) SayDownloadIsSlow();
  std::fflush(stdout);
  const int first = RunInstaller(machine);
  Banner("First run ended with " + Ending(first));
  if (first > 128) {
    // No second run: a run by hand carries on where this one stopped.
    std::error_code ec;
    const fs::path tool = fs::read_symlink("/proc/self/exe", ec);
    std::printf("The run was interrupted. To carry on where it stopped: %s run %s\n",
                ec ? "nebrix-sandbox" : tool.c_str(), root.c_str());
    return first;
  }

  Banner("Second run: every stage finds its work done");
  const int second = RunInstaller(machine);
  Banner("Second run ended with " + Ending(second));

  std::printf("Hosts file of the pretend machine (%s):\n\n", machine.Path("/etc/hosts").c_str());
  std::fflush(stdout);
  std::printf("%s", machine.HostsText().c_str());
  std::printf("\nTools the installer ran, in order:\n\n%s", machine.Calls().c_str());
  return first == 0 && second == 0 ? 0 : 1;
}

// One more run by hand in the pretend Mac in root, as it was left; returns the installer's
// exit status.
int RunAgain(const fs::path& root, const std::vector<std::string>& args, bool slow_download) {
  if (!sandbox::IsPretendMac(root)) {
    std::fprintf(stderr,
                 "nebrix-sandbox: %s is not a pretend Mac made by nebrix-sandbox; make one "
                 "first with: nebrix-sandbox DIR\n",
                 root.c_str());
    return 1;
  }
  if (!sandbox::LockMachine(root)) return 1;
  sandbox::MachineOptions options = Pace(slow_download);
  options.reopen = true;
  sandbox::Machine machine(root.string(), NEBRIX_SANDBOX_INSTALLER, NEBRIX_STANDINS_DIR, options);
  machine.SetMacProxy(true);  // the downloads go through the proxy of the Mac's settings
  const size_t calls_before = machine.Calls().size();

  Banner("Run in " + root.string() + " (" + machine.Installer() + ")");
  if (slow_download) SayDownloadIsSlow();
  const int status = RunInstaller(machine, args, /*keep_input=*/true);
  Banner("Run ended with " + Ending(status));
  std::printf("Tools the installer ran, in order:\n\n%s",
              machine.Calls().substr(calls_before).c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(sandbox::kUsage, stdout);
    return 0;
  }
  sandbox::Command command;
  if (const std::string misuse = sandbox::Parse(args, &command); !misuse.empty()) {
    std::fprintf(stderr, "nebrix-sandbox: %s\n\n%s", misuse.c_str(), sandbox::kUsage);
    return 2;
  }
  const fs::path root = fs::absolute(command.dir).lexically_normal();
  int status = 1;
  try {
    status = command.run ? RunAgain(root, command.installer_args, command.slow_download)
                         : Rehearse(root, command.slow_download);
  } catch (const std::exception& e) {
    // A file that cannot be written or removed, a mirror that cannot start: one line, not
    // an abort.
    std::fprintf(stderr, "nebrix-sandbox: %s\n", e.what());
    return 1;
  }
  // A Ctrl-C ended the installer: this program ends the same way, once the machine and its
  // mirror are gone, so that a shell running it (the demo) stops too.
  if (status == 128 + SIGINT) {
    std::fflush(nullptr);
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
  }
  return status;
}

// Rehearses the whole installation on a pretend Mac: a first run on a clean machine, then a
// second run that finds everything done. Usage: nebrix-sandbox DIR (DIR is created anew).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "machine.h"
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

// Runs the installer in the machine with the terminal's output streams and no input, and
// returns its exit status once the installer and every tool it started have ended, so that
// the stand-ins' call log is complete. The installer does not wait for open; each process it
// starts inherits the write end of a pipe, whose end shows when the last of them is gone.
int RunInstaller(const sandbox::Machine& machine) {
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
  char* argv[] = {program.data(), nullptr};

  int alive[2];
  if (::pipe(alive) != 0) return 127;
  ::fcntl(alive[0], F_SETFD, FD_CLOEXEC);  // only the write end goes to the installer

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(alive[1]);
  if (rc != 0) {
    ::close(alive[0]);
    return 127;
  }
  int status = 0;
  utils::RetryOnEintr([&] { return ::waitpid(pid, &status, 0); });
  if (!WaitForWriters(alive[0], kStartedToolsMillis)) {
    std::fprintf(stderr, "sandbox: a tool the installer started was still running after %d s\n",
                 kStartedToolsMillis / 1000);
  }
  ::close(alive[0]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void Banner(const std::string& text) {
  std::printf("\n==== %s\n\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path root = fs::absolute(argv[1]);
  fs::remove_all(root);
  fs::create_directories(root);

  sandbox::MachineOptions options;
  options.slow_mirror = true;
  sandbox::Machine machine(root.string(), NEBRIX_SANDBOX_INSTALLER, NEBRIX_STANDINS_DIR, options);

  Banner("First run on a clean machine (" + machine.Installer() + ")");
  int first = RunInstaller(machine);
  Banner("First run ended with exit status " + std::to_string(first));

  Banner("Second run: every stage finds its work done");
  int second = RunInstaller(machine);
  Banner("Second run ended with exit status " + std::to_string(second));

  std::printf("Hosts file of the pretend machine (%s):\n\n", machine.Path("/etc/hosts").c_str());
  std::fflush(stdout);
  std::printf("%s", machine.HostsText().c_str());
  std::printf("\nTools the installer ran, in order:\n\n%s", machine.Calls().c_str());
  return first == 0 && second == 0 ? 0 : 1;
}

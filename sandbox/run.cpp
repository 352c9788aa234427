// Rehearses the whole installation on a pretend Mac: a first run on a clean machine, then a
// second run that finds everything done. Usage: nebrix-sandbox DIR (DIR is created anew).
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "machine.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): not declared on macOS

namespace {

// Runs the installer in the machine with the terminal's output streams and no input, and
// returns its exit status.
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 127;
  int status = 0;
  waitpid(pid, &status, 0);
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

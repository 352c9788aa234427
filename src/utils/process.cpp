// Child processes: run a tool with an argument list, never through a shell.
#include "utils/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "utils/interrupt.h"
#include "utils/io.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): not declared on macOS

namespace utils {

namespace {

// The system's standard search path, for a process started without PATH.
std::string DefaultSearchPath() {
  const size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "";
  std::string path(size, '\0');
  ::confstr(_CS_PATH, path.data(), size);
  path.resize(size - 1);  // the terminating NUL
  return path;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The environment for a command: the installer's own, without the variables it unsets.
std::vector<std::string> Environment(const Command& command) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    bool unset = false;
    for (const std::string& gone : command.unset_env) unset |= name == gone;
    if (!unset) env.emplace_back(text);
  }
  return env;
}

// How each of the child's output streams is connected.
enum class Sink { kNull, kPipe };

// Owns a posix_spawn_file_actions_t and a posix_spawnattr_t for the life of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Spawns the command with stdin on the null device and stdout/stderr as asked; pipe_fd is
// the write end that a kPipe stream is connected to. With own_group, the child leads a new
// process group. Returns the child's pid.
Result<pid_t> Spawn(const Command& command, Sink out, Sink err, int pipe_fd,
                    bool own_group = false) {
  if (command.error) return {-1, command.error};
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out == Sink::kPipe) {
    posix_spawn_file_actions_adddup2(&setup.actions, pipe_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (err == Sink::kPipe) {
    posix_spawn_file_actions_adddup2(&setup.actions, pipe_fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The installer ignores SIGPIPE for itself; its children get the default back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // Nor does a child keep the signals that the installer holds back while it starts one.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.path.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  if (!command.unset_env.empty()) {
    env_strings = Environment(command);
    for (std::string& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, command.path.c_str(), &setup.actions, &setup.attr, argv.data(),
                       envp.empty() ? environ : envp.data());
  if (rc != 0) {
    return {-1, Error::Format("cannot start %s: %s", command.path.c_str(), std::strerror(rc))};
  }
  return {pid, {}};
}

// Waits for the child and describes an unsuccessful end.
Error Wait(pid_t pid) {
  int status = 0;
  if (RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    return Error::Format("wait failed: %s", std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error::Format("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return Error::Format("killed by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
  }
  return Error::Format("ended with wait status %d", status);
}

// What RunCapturing does besides collecting: hands each piece to on_output, and while the
// child runs, lets an interruption wait for it for up to limit.
struct Following {
  std::function<void(std::string_view)> on_output;
  std::chrono::milliseconds limit;
};

// Waits until the child has ended, without collecting its status yet.
void WaitForEnd(pid_t pid) {
  siginfo_t info{};
  RetryOnEintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); });
}

// Runs the command with the chosen streams on one pipe, collects what it writes there and
// waits for it.
Result<std::string> RunCapturing(const Command& command, Sink out, Sink err,
                                 const Following* following = nullptr) {
  if (command.error) return {"", command.error};
  int fds[2];
  if (::pipe(fds) != 0) {
    return {"", Error::Format("cannot create pipe: %s", std::strerror(errno))};
  }
  // Neither end may leak into the child beyond the dup2 above, nor into later children.
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  Result<pid_t> child;
  {
    // An interruption between the start and the registration would not wait for the child.
    InterruptsDeferred deferred;
    child = Spawn(command, out, err, fds[1], following != nullptr);
    if (!child.error && following != nullptr) WaitOnInterrupt(child.value, following->limit);
  }
  CloseFd(fds[1]);
  if (child.error) {
    CloseFd(fds[0]);
    return {"", child.error};
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::read(fds[0], buffer, sizeof buffer); });
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
    if (following != nullptr) following->on_output(std::string_view(buffer, n));
  }
  CloseFd(fds[0]);
  if (following != nullptr) {
    // The child is forgotten before it is reaped, so that the handler never signals a
    // process id that may have been given to another process since.
    WaitForEnd(child.value);
    ForgetChildOnInterrupt();
  }
  return {output, Wait(child.value)};
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name, {}};
  const char* path_env = std::getenv("PATH");
  const std::string dirs =
      path_env != nullptr && *path_env != '\0' ? std::string(path_env) : DefaultSearchPath();
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // Only absolute directories count: an empty or relative entry would search the working
    // directory, where anyone could have left a program of the same name.
    if (end > start && dirs[start] == '/') {
      const std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (IsExecutableFile(candidate)) return {candidate, {}};
    }
    start = end + 1;
  }
  return {"", Error::Format("executable \"%s\" not found on the search path", name.c_str())};
}

Command MakeCommand(const std::string& program, std::vector<std::string> args) {
  Result<std::string> found = LookPath(program);
  return Command{found.value, std::move(args), found.error, {}};
}

Result<std::string> CombinedOutput(const Command& command) {
  return RunCapturing(command, Sink::kPipe, Sink::kPipe);
}

Result<std::string> FollowCombinedOutput(const Command& command,
                                         const std::function<void(std::string_view)>& on_output,
                                         std::chrono::milliseconds limit) {
  const Following following{on_output, limit};
  return RunCapturing(command, Sink::kPipe, Sink::kPipe, &following);
}

Result<std::string> StderrOutput(const Command& command) {
  return RunCapturing(command, Sink::kNull, Sink::kPipe);
}

Error Start(const Command& command) { return Spawn(command, Sink::kNull, Sink::kNull, -1).error; }

}  // namespace utils

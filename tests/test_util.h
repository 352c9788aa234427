// Helpers shared by the tests: temporary directories, files and child runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

// A fresh directory under the system's temporary directory, removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, given nothing, removes) an environment variable for the life of the object and
// restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Clears every proxy variable for the life of the object, so that none from the
// surroundings reaches a download.
struct NoProxyEnv {
  ScopedEnv vars[6] = {{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                       {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                       {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
};

void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// What a finished child left behind.
struct ChildRun {
  int exit_status = -1;  // -1 when it did not exit normally
  int term_signal = 0;   // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
};

// A child started and not waited for yet; its output is collected in files until then.
struct StartedChild {
  pid_t pid = -1;
  std::unique_ptr<TempDir> io;
};

// Starts argv (argv[0] is the program path; no search) with the given standard input text,
// the given working directory ("" for ours) and environment additions ("NAME=value").
StartedChild StartChild(const std::vector<std::string>& argv, const std::string& input = "",
                        const std::string& cwd = "", const std::vector<std::string>& env = {});
// Waits for a started child and collects what it left behind.
ChildRun WaitChild(const StartedChild& child);

// StartChild, then WaitChild.
ChildRun RunChild(const std::vector<std::string>& argv, const std::string& input = "",
                  const std::string& cwd = "", const std::vector<std::string>& env = {});

// Runs body in a child process as an ordinary user would run it: when the tests run as
// root, the child first gives up root for the unprivileged "nobody" account. Returns the
// body's result, or -1 when the child could not drop root or did not exit normally.
int RunUnprivileged(const std::function<int()>& body);

// Removes the "YYYY/MM/DD HH:MM:SS " stamp from the start of every line that has one.
std::string StripTimestamps(const std::string& log);

}  // namespace testutil

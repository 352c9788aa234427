// Helpers shared by the tests: temporary directories, files and child runs.
#pragma once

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

void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// What a finished child left behind.
struct ChildRun {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs argv (argv[0] is the program path; no search) with the given standard input text,
// the given working directory ("" for ours) and environment additions ("NAME=value").
ChildRun RunChild(const std::vector<std::string>& argv, const std::string& input = "",
                  const std::string& cwd = "", const std::vector<std::string>& env = {});

// Removes the "YYYY/MM/DD HH:MM:SS " stamp from the start of every line that has one.
std::string StripTimestamps(const std::string& log);

}  // namespace testutil

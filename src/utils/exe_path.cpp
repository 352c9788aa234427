// The running executable's directory, and a logged presence test for files beside it.
#include "utils/exe_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utils/exe_path_internal.h"
#include "utils/io.h"
#include "utils/log.h"

namespace utils {

namespace {

// Fixed before main runs, so a later chdir does not move the executable's directory.
const StartDirectory kStartDirectory = ReadStartDirectory();

}  // namespace

std::string CleanPath(const std::string& path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) {
      end = path.size();
    }
    std::string element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") {
      continue;
    }
    if (element == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
      }
      continue;
    }
    parts.push_back(std::move(element));
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<std::string> ExecutableDirectory(const std::string& exe, const StartDirectory& start) {
  if (exe.empty()) {
    return {"", Error("cannot find executable path")};
  }
  std::string path = exe;
  if (path.front() != '/') {
    if (start.error) {
      return {"", start.error};
    }
    if (path.size() > 2 && path.compare(0, 2, "./") == 0) {
      path.erase(0, 2);
    }
    path = start.path + "/" + path;
  }
  path = CleanPath(path);
  if (path.front() != '/') {
    return {"", Error::Format("%s is not an absolute path", path.c_str())};
  }
  const size_t slash = path.rfind('/');
  return {slash == 0 ? "/" : CleanPath(path.substr(0, slash)), Error()};
}

StartDirectory ReadStartDirectory() {
  struct stat dot {};
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/' && ::stat(".", &dot) == 0) {
    struct stat named {};
    if (::stat(pwd, &named) == 0 && named.st_dev == dot.st_dev && named.st_ino == dot.st_ino) {
      return {pwd, Error()};
    }
  }
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return {"", Error::Format("cannot read the working directory: %s", std::strerror(errno))};
    }
    buffer.resize(buffer.size() * 2);
  }
  return {buffer.data(), Error()};
}

std::string GetExecutePath() {
  const std::string exe = RawExecutablePath();
  if (exe.empty()) {
    Fatalf("[ERROR] Failed to get executable path: %s.", "cannot find executable path");
  }
  if (exe.front() != '/' && kStartDirectory.error) {
    Fatalf("[ERROR] Failed to get executable path: %s.", kStartDirectory.error.text().c_str());
  }
  Result<std::string> dir = ExecutableDirectory(exe, kStartDirectory);
  if (dir.error) {
    Fatalf("[ERROR] Failed to get absolute path: %s.", dir.error.text().c_str());
  }
  return dir.value;
}

bool IfExists(const std::string& path) {
  struct stat st {};
  const int rc = RetryOnEintr([&] { return ::stat(path.c_str(), &st); });
  if (rc != 0) {
    return false;
  }
  Logf("[INFO] File %s already exists.", path.c_str());
  return true;
}

}  // namespace utils

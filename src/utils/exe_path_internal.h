// Pieces of the executable-directory lookup that do not depend on the running process.
#pragma once

#include <string>

#include "utils/error.h"

namespace utils {

// The working directory the process started in, or why it could not be had.
struct StartDirectory {
  std::string path;
  Error error;
};

// Lexically cleans an absolute or relative slash-separated path: repeated separators
// collapse, "." elements go, and each ".." removes the element before it (".." at the root
// stays at the root). An empty path becomes ".".
std::string CleanPath(const std::string& path);

// The directory part of the executable path exe, made absolute against start when it is
// relative, and cleaned. Fails when exe is empty, or when it is relative and start holds an
// error.
Result<std::string> ExecutableDirectory(const std::string& exe, const StartDirectory& start);

// The working directory at start-up: $PWD when it is absolute and names the same directory
// as ".", otherwise the one the system reports.
StartDirectory ReadStartDirectory();

// The path of the executable as the starting process handed it to exec; "" when unknown.
std::string RawExecutablePath();

}  // namespace utils

// The running executable's directory, and a logged presence test for files beside it.
#pragma once

#include <string>

namespace utils {

// The absolute, lexically clean directory that holds the running executable, from the path
// the process was started with (symbolic links are not resolved). Ends the process with
// status 1 when it cannot be found.
std::string GetExecutePath();

// True when the status of path (following links) can be read; logs that the file exists.
bool IfExists(const std::string& path);

}  // namespace utils

// The name and version of the system the program runs on, for the log file's run header.
#pragma once

#include <string>

namespace utils {

// "macOS 14.5" on a Mac; on Linux, where the program runs only for tests, the kernel's name
// and release ("Linux 6.1.0-18-amd64"). The name with "(unknown version)" when the version
// cannot be read.
std::string OsVersion();

}  // namespace utils

// The system's name and version on Linux, where the program runs only for tests: the
// kernel's, from uname.
#include <sys/utsname.h>

#include "utils/os_version.h"

namespace utils {

std::string OsVersion() {
  struct utsname names {};
  if (::uname(&names) != 0) return "Linux (unknown version)";
  return std::string(names.sysname) + " " + names.release;
}

}  // namespace utils

// The macOS version, as `sw_vers -productVersion` prints it.
#include "utils/os_version.h"

#include "utils/process.h"
#include "utils/text.h"

namespace utils {

// sw_vers(1): "-productVersion  Print just the value of the ProductVersion property", the
// version of the running system such as "10.13.1" or "14.5", on a line of its own. With
// SYSTEM_VERSION_COMPAT=1 in its environment, Big Sur and later give the compatibility
// version 10.16 instead (Eclectic Light, "macOS version numbering isn't so simple", 2020):
// the tool runs without it, so that the real version is logged.
std::string OsVersion() {
  Command command = MakeCommand("sw_vers", {"-productVersion"});
  command.unset_env = {"SYSTEM_VERSION_COMPAT"};
  const Result<std::string> output = CombinedOutput(command);
  const std::string_view first_line =
      std::string_view(output.value).substr(0, output.value.find('\n'));
  const std::string_view version = TrimHeaderText(first_line);
  if (output.error || version.empty()) return "macOS (unknown version)";
  return "macOS " + std::string(version);
}

}  // namespace utils

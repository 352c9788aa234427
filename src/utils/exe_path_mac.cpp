// The executable's path as passed to exec, on macOS: _NSGetExecutablePath, unresolved.
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "utils/exe_path_internal.h"

namespace utils {

std::string RawExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // sets size to what the path needs
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::string();
  return std::string(buffer.data());
}

}  // namespace utils

// The executable's path as passed to exec, on Linux: the auxiliary vector's AT_EXECFN.
#include <sys/auxv.h>

#include "utils/exe_path_internal.h"

namespace utils {

std::string RawExecutablePath() {
  // The auxiliary vector hands the address over as an integer.
  const auto* name =
      reinterpret_cast<const char*>(::getauxval(AT_EXECFN));  // NOLINT(performance-no-int-to-ptr)
  return name == nullptr ? std::string() : std::string(name);
}

}  // namespace utils

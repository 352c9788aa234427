// Fuzz target for the command-line option parser: NUL-separated arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(current);

  utils::ParseOutcome outcome = utils::ParseOptions(args);
  // An error always carries a message; success and help never do.
  if ((outcome.status == utils::ParseStatus::kError) == outcome.message.empty()) __builtin_trap();
  // Whatever was parsed, the usage text still shows the registered defaults.
  if (utils::Usage("p").find("(default \"192.168.56.218\")") == std::string::npos) {
    __builtin_trap();
  }
  return 0;
}

// Small helpers around system calls: retrying after a signal, writing a whole buffer.
#include "utils/io.h"

#include <unistd.h>

#include <cstring>

namespace utils {

Error WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, text.data(), text.size()); });
    if (n < 0) {
      return Error(std::strerror(errno));
    }
    if (n == 0) {
      return Error("short write");
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace utils

// Small helpers around system calls: retrying after a signal, writing a whole buffer.
#include "utils/io.h"

#include <unistd.h>

#include <cstring>

namespace utils {

Error WriteAll(int fd, std::string_view text) { return WriteAllAt(fd, text, -1); }

Error WriteAllAt(int fd, std::string_view text, std::int64_t offset) {
  while (!text.empty()) {
    const ssize_t n = RetryOnEintr([&] {
      return offset < 0 ? ::write(fd, text.data(), text.size())
                        : ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset));
    });
    if (n < 0) {
      return Error(std::strerror(errno));
    }
    if (n == 0) {
      return Error("short write");
    }
    text.remove_prefix(static_cast<std::size_t>(n));
    if (offset >= 0) {
      offset += n;
    }
  }
  return {};
}

}  // namespace utils

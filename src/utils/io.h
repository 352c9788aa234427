// Small helpers around system calls: retrying after a signal, writing a whole buffer.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "utils/error.h"

namespace utils {

// Calls call() again for as long as it fails with -1 and EINTR; returns its last result.
template <typename Call>
auto RetryOnEintr(Call call) {
  auto rc = call();
  while (rc == -1 && errno == EINTR) {
    rc = call();
  }
  return rc;
}

// Writes all of text to fd, going on after partial writes. The error holds the cause only.
Error WriteAll(int fd, std::string_view text);
// The same at byte offset of the file, whatever the descriptor's own position; an offset
// of -1 writes at that position, as WriteAll does.
Error WriteAllAt(int fd, std::string_view text, std::int64_t offset);

}  // namespace utils

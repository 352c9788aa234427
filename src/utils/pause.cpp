// The failure pause: report a stage's error, wait for Enter, end the run.
#include "utils/pause.h"

#include <unistd.h>

#include <cstdlib>

#include "utils/io.h"
#include "utils/log.h"

namespace utils {

void WaitForEnter(int fd) {
  char buffer[256];
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') return;
    }
  }
}

void HoldOn(const Error& error) {
  if (error) Log("[ERROR] " + error.text() + "\n");
  Print("\nPress Enter to exit ...\n");
  WaitForEnter(STDIN_FILENO);
  // A failed run must not look like a success to whatever started the installer.
  std::exit(error ? 1 : 0);
}

}  // namespace utils

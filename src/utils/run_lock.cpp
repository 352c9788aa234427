// One run at a time per download directory: an advisory lock on the directory itself.
#include "utils/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/io.h"
#include "utils/log.h"

namespace utils {

Result<int> LockRunDirectory(const std::string& dir) {
  const int fd =
      RetryOnEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (RetryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return {fd, {}};
    err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return {-1, Error::Format("another run of the installer is already in progress in %s",
                                dir.c_str())};
    }
  }
  // A file system without locks (some network shares) must not stop the installation.
  Logf("[WARN] Cannot lock %s against a second run at the same time: %s\n", dir.c_str(),
       std::strerror(err));
  return {-1, {}};
}

}  // namespace utils

// Making written data durable: to the drive itself, and the names in a directory too.
#include "utils/full_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/io.h"

namespace utils {

namespace {

// The answers of a file system that has no directory sync to offer.
bool Unsupported(int err) { return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP; }

}  // namespace

Error SyncDirectory(const std::string& dir, SyncCall sync) {
  const int fd =
      RetryOnEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    return Error::Format("sync directory %s: %s", dir.c_str(), std::strerror(errno));
  }
  Error error;
  if (RetryOnEintr([&] { return sync(fd); }) != 0 && !Unsupported(errno)) {
    error = Error::Format("sync directory %s: %s", dir.c_str(), std::strerror(errno));
  }
  // After EINTR the descriptor is gone all the same.
  if (::close(fd) != 0 && errno != EINTR && !error) {
    error = Error::Format("close directory %s: %s", dir.c_str(), std::strerror(errno));
  }
  return error;
}

}  // namespace utils

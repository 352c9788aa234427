// Syncing a file on macOS: F_FULLFSYNC, which empties the drive's own cache as fsync does not.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/full_sync.h"

namespace utils {

int FullSync(int fd) {
  if (::fcntl(fd, F_FULLFSYNC) == 0) {
    return 0;
  }
  // Some file systems (network shares, FAT, exFAT) refuse it; fsync is what they offer.
  // Any other failure, EINTR included, is the caller's.
  if (errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOTTY) {
    return ::fsync(fd);
  }
  return -1;
}

}  // namespace utils

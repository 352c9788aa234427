// Free space of a file system through statfs, on Linux.
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>

#include "utils/disk_space.h"

namespace utils {

Result<std::uint64_t> FreeBytes(const std::string& path) {
  struct statfs fs {};
  int rc;
  do {
    rc = ::statfs(path.c_str(), &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {0, Error(std::strerror(errno))};
  // Only the blocks an unprivileged user may fill count; the superuser's reserve does not.
  return {static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize), {}};
}

}  // namespace utils

// Free space of a file system through statfs (64-bit inode form), on macOS.
#include <sys/mount.h>
#include <sys/param.h>

#include <cerrno>
#include <cstring>

#include "utils/disk_space.h"

namespace utils {

Result<std::uint64_t> FreeBytes(const std::string& path) {
  // With 64-bit inodes (the default on x86-64 macOS) statfs is the statfs64 call:
  // f_bavail is a uint64_t and f_bsize a uint32_t, widened without sign extension.
  struct statfs fs {};
  int rc;
  do {
    rc = ::statfs(path.c_str(), &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {0, Error(std::strerror(errno))};
  return {static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize), {}};
}

}  // namespace utils

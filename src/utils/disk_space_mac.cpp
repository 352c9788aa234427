// The statfs call behind the free space check, on macOS.
#include <sys/mount.h>
#include <sys/param.h>

#include "utils/disk_space.h"

namespace utils {

int StatFs(const std::string& path, std::uint64_t* available_blocks, std::uint64_t* block_size) {
  // With 64-bit inodes (the default on x86-64 macOS) statfs is the statfs64 call: f_bavail
  // is a uint64_t and f_bsize a uint32_t, widened here without sign extension.
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return -1;
  *available_blocks = static_cast<std::uint64_t>(fs.f_bavail);
  *block_size = static_cast<std::uint64_t>(fs.f_bsize);
  return 0;
}

}  // namespace utils

// The statfs call behind the free space check, on Linux.
#include <sys/vfs.h>

#include "utils/disk_space.h"

namespace utils {

int StatFs(const std::string& path, std::uint64_t* available_blocks, std::uint64_t* block_size) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return -1;
  *available_blocks = static_cast<std::uint64_t>(fs.f_bavail);
  *block_size = static_cast<std::uint64_t>(fs.f_bsize);
  return 0;
}

}  // namespace utils

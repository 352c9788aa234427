// The free disk space check that opens every run.
#include "utils/disk_space.h"

#include <cerrno>
#include <cstring>

#include "settings.h"
#include "utils/io.h"
#include "utils/log.h"

namespace utils {

Result<std::uint64_t> FreeBytes(const std::string& path) {
  std::uint64_t available_blocks = 0;
  std::uint64_t block_size = 0;
  const int rc = RetryOnEintr([&] { return StatFs(path, &available_blocks, &block_size); });
  if (rc != 0) return {0, Error(std::strerror(errno))};
  // Only the blocks an unprivileged user may fill count; the superuser's reserve does not.
  return {available_blocks * block_size, {}};
}

Result<bool> CheckFreeSpace(const std::string& path, std::uint64_t free_bytes) {
  const unsigned long long free_gb = free_bytes >> 30;
  if (free_gb >= RequiredFreeGB) {
    Logf("[INFO] The remaining space on disk %s is %llu GB.", path.c_str(), free_gb);
    return {true, {}};
  }
  Logf(
      "[INFO] The remaining space on disk %s is %llu GB, which does not meet the requirement "
      "(>= %llu GB).",
      path.c_str(), free_gb, static_cast<unsigned long long>(RequiredFreeGB));
  return {false, Error("disk space it not enough")};
}

Result<bool> AvailableDiskSpace(const std::string& path) {
  Result<std::uint64_t> free = FreeBytes(path);
  if (free.error) return {false, free.error.Wrap("failed to get disk usage")};
  return CheckFreeSpace(path, free.value);
}

}  // namespace utils

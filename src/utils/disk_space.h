// The free disk space check that opens every run.
#pragma once

#include <cstdint>
#include <string>

#include "utils/error.h"

namespace utils {

// Bytes available to unprivileged users on the file system that holds path.
Result<std::uint64_t> FreeBytes(const std::string& path);

// The platform's statfs: blocks available to unprivileged users and the fundamental block
// size, both widened without sign extension. Returns 0, or -1 with errno set.
int StatFs(const std::string& path, std::uint64_t* available_blocks, std::uint64_t* block_size);

// Judges free_bytes on path against the requirement of RequiredFreeGB whole GiB, logging
// the outcome.
Result<bool> CheckFreeSpace(const std::string& path, std::uint64_t free_bytes);

// True when the file system that holds path has enough free space; otherwise false and an
// error.
Result<bool> AvailableDiskSpace(const std::string& path);

}  // namespace utils

// The free disk space check that opens every run.
#pragma once

#include <cstdint>
#include <string>

#include "utils/error.h"

namespace utils {

// Bytes available to unprivileged users on the file system that holds path.
Result<std::uint64_t> FreeBytes(const std::string& path);

// Judges free_bytes on path against the requirement of RequiredFreeGB whole GiB, logging
// the outcome.
Result<bool> CheckFreeSpace(const std::string& path, std::uint64_t free_bytes);

// True when the file system that holds path has enough free space; otherwise false and an
// error.
Result<bool> AvailableDiskSpace(const std::string& path);

}  // namespace utils

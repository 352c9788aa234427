// One run at a time per download directory: an advisory lock on the directory itself.
#pragma once

#include <string>

#include "utils/error.h"

namespace utils {

// Locks dir for the rest of the process's life, so that a second run of the installer on
// the same directory can tell that this one is busy with it. The lock is on the directory
// itself, so nothing is created; the system drops it when the process ends, however it
// ends, and the descriptor is closed on exec, so no child keeps it. Returns the descriptor
// that holds the lock, or -1 when dir cannot be locked at all (then a warning is logged
// and the run goes on unguarded). Fails only when another process holds the lock.
Result<int> LockRunDirectory(const std::string& dir);

}  // namespace utils

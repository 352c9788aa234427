// Syncing a file on Linux: fsync reaches the drive itself.
#include <unistd.h>

#include "utils/full_sync.h"

namespace utils {

int FullSync(int fd) { return ::fsync(fd); }

}  // namespace utils

// Making written data durable: to the drive itself, and the names in a directory too.
#pragma once

#include <string>

#include "utils/error.h"

namespace utils {

// Like fsync, but on macOS with F_FULLFSYNC, which also empties the drive's own cache
// (fsync there stops short of it); a file system that refuses F_FULLFSYNC gets a plain
// fsync. 0 on success, otherwise -1 with errno set.
int FullSync(int fd);

// Syncs the descriptor it is given, the way FullSync does.
using SyncCall = int (*)(int fd);

// Makes dir's entries durable, so that a rename in it survives a power loss. A file system
// that cannot sync a directory at all (EINVAL or ENOTSUP, as exFAT, FAT and SMB answer) is
// no error: there is nothing more to be had from it. sync is the call that does the work.
Error SyncDirectory(const std::string& dir, SyncCall sync = FullSync);

}  // namespace utils

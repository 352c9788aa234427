// Tests for syncing a directory's entries, whatever the file system makes of it.
#include "utils/full_sync.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// The result of the sync call in the test below, and how often it was made.
int sync_errno = 0;
int interrupted_calls = 0;
int sync_calls = 0;

int FakeSync(int /*fd*/) {
  ++sync_calls;
  if (interrupted_calls > 0) {
    --interrupted_calls;
    errno = EINTR;
    return -1;
  }
  if (sync_errno != 0) {
    errno = sync_errno;
    return -1;
  }
  return 0;
}

// A file system that cannot sync a directory (exFAT, FAT, SMB) is no reason to give up a
// complete download; any other failure is.
TEST(FullSyncTest, SyncDirectory) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    int err;
    int interruptions;
    std::string error;  // %s stands for the directory
  } cases[] = {
      {"synced", 0, 0, ""},
      {"interrupted, then synced", 0, 2, ""},
      {"EINVAL: not supported", EINVAL, 0, ""},
      {"ENOTSUP: not supported", ENOTSUP, 0, ""},
      {"EIO", EIO, 0, "sync directory %s: Input/output error"},
      {"ENOSPC", ENOSPC, 0, "sync directory %s: No space left on device"},
  };
  for (const Case& c : cases) {
    sync_errno = c.err;
    interrupted_calls = c.interruptions;
    sync_calls = 0;
    std::string expected = c.error;
    if (std::size_t at = expected.find("%s"); at != std::string::npos) {
      expected.replace(at, 2, dir.path());
    }
    EXPECT_EQ(utils::SyncDirectory(dir.path(), FakeSync).text(), expected) << c.name;
    EXPECT_EQ(sync_calls, c.interruptions + 1) << c.name;
  }

  // A directory that cannot be opened is an error as before, and the real sync works here.
  EXPECT_EQ(utils::SyncDirectory(dir.Join("gone")).text(),
            "sync directory " + dir.Join("gone") + ": No such file or directory");
  EXPECT_FALSE(utils::SyncDirectory(dir.path()));
}

}  // namespace

// Tests for the lock that keeps a second run of the installer off a busy download directory.
#include "utils/run_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

TEST(RunLockTest, SecondLockIsRefusedUntilTheFirstIsReleased) {
  testutil::TempDir dir;
  utils::Result<int> first = utils::LockRunDirectory(dir.path());
  ASSERT_FALSE(first.error) << first.error.text();
  ASSERT_GE(first.value, 0);
  // No child may inherit the lock: the launch at the end is never waited for.
  EXPECT_NE(::fcntl(first.value, F_GETFD) & FD_CLOEXEC, 0);
  // The directory itself holds the lock; nothing is created in it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  utils::Result<int> second = utils::LockRunDirectory(dir.path());
  EXPECT_EQ(second.error.text(),
            "another run of the installer is already in progress in " + dir.path());
  EXPECT_EQ(second.value, -1);

  ::close(first.value);
  utils::Result<int> third = utils::LockRunDirectory(dir.path());
  EXPECT_FALSE(third.error) << third.error.text();
  ::close(third.value);
}

TEST(RunLockTest, DirectoryThatCannotBeLockedOnlyWarns) {
  testutil::TempDir dir;
  testing::internal::CaptureStderr();
  utils::Result<int> lock = utils::LockRunDirectory(dir.Join("missing"));
  const std::string log = testutil::StripTimestamps(testing::internal::GetCapturedStderr());
  EXPECT_FALSE(lock.error) << lock.error.text();
  EXPECT_EQ(lock.value, -1);
  EXPECT_EQ(log, "[WARN] Cannot lock " + dir.Join("missing") +
                     " against a second run at the same time: No such file or directory\n");
}

}  // namespace

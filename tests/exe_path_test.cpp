// Tests for the executable's directory and the logged presence test.
#include "utils/exe_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "test_util.h"
#include "utils/exe_path_internal.h"

namespace {

std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) == nullptr ? "" : std::string(buffer);
}

void CopyHelper(const std::string& to) {
  std::filesystem::copy_file(NEBRIX_EXE_PATH_HELPER, to);
  ::chmod(to.c_str(), 0755);
}

TEST(ExePathTest, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},      {"//a//b/", "/a/b"}, {"/a/./b/.", "/a/b"},  {"/a/b/../c", "/a/c"},
      {"/../a", "/a"}, {"/a/..", "/"},      {"a/../../b", "../b"}, {"", "."},
      {"./", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::CleanPath(c.in), c.out) << c.in;
  }
}

TEST(ExePathTest, ExecutableDirectory) {
  const utils::StartDirectory start{"/home/user/dl", utils::Error()};
  const utils::StartDirectory broken{"", utils::Error("cannot read the working directory: gone")};
  struct Case {
    const char* exe;
    const utils::StartDirectory* start;
    const char* dir;    // expected directory, or "" for a failure
    const char* error;  // expected failure text
  } cases[] = {
      {"./nebrix", &start, "/home/user/dl", ""},
      {"bin/nebrix", &start, "/home/user/dl/bin", ""},
      {"../other/./nebrix", &start, "/home/user/other", ""},
      {"linked/../nebrix", &start, "/home/user/dl", ""},
      {"/opt//nebrix/bin/../nebrix", &start, "/opt/nebrix", ""},
      {"/nebrix", &start, "/", ""},
      {"/usr/bin/nebrix", &broken, "/usr/bin", ""},
      {"./nebrix", &broken, "", "cannot read the working directory: gone"},
      {"", &start, "", "cannot find executable path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    utils::Result<std::string> got = utils::ExecutableDirectory(c.exe, *c.start);
    EXPECT_EQ(got.value, c.dir);
    EXPECT_EQ(got.error.text(), c.error);
  }
}

// Starts copies of a helper program in the ways a user might, and checks the directory it
// reports. The helper moves to "/" before it asks, which must not change the answer.
TEST(ExePathTest, StartedInDifferentWays) {
  testutil::TempDir tmp;
  const std::string& d = tmp.path();
  std::filesystem::create_directories(d + "/sub");
  std::filesystem::create_directories(d + "/other");
  std::filesystem::create_directories(d + "/a/b");
  CopyHelper(d + "/helper");
  CopyHelper(d + "/sub/helper");
  CopyHelper(d + "/a/helper");
  std::filesystem::create_symlink(d + "/sub/helper", d + "/other/link");
  std::filesystem::create_directory_symlink(d + "/a/b", d + "/linked");
  std::filesystem::create_directory_symlink(d + "/sub", d + "/subway");

  struct Case {
    const char* name;
    std::string exe;
    std::string cwd;
    std::string pwd;  // $PWD for the child
    std::string dir;
  } cases[] = {
      {"dot slash", "./helper", d, d, d},
      {"into a subdirectory", "sub/helper", d, d, d + "/sub"},
      {"absolute", d + "/sub/helper", "/", "/", d + "/sub"},
      {"symbolic link", "./link", d + "/other", d + "/other", d + "/other"},
      {"absolute symbolic link", d + "/other/link", "/", "/", d + "/other"},
      // The kernel runs a/helper; the ".." takes back "linked" itself.
      {"dot dot after a linked directory", "linked/../helper", d, d, d},
      // Started inside a linked directory: $PWD keeps the linked name when it is right...
      {"linked working directory", "./helper", d + "/subway", d + "/subway", d + "/subway"},
      // ...and the system's answer is used when $PWD names another directory.
      {"stale PWD", "./helper", d + "/subway", d, RealPath(d + "/sub")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ChildRun run = testutil::RunChild({c.exe, "/"}, "", c.cwd, {"PWD=" + c.pwd});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, c.dir + "\n");
  }
}

TEST(ExePathTest, IfExists) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("file"), "x");
  std::filesystem::create_directory(dir.Join("folder"));
  std::filesystem::create_symlink(dir.Join("nothing"), dir.Join("dangling"));
  std::filesystem::create_symlink(dir.Join("file"), dir.Join("good-link"));
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {dir.Join("file"), true},      {dir.Join("folder"), true},   {dir.Join("good-link"), true},
      {dir.Join("dangling"), false}, {dir.Join("nothing"), false}, {dir.Join("file/below"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::internal::CaptureStderr();
    const bool got = utils::IfExists(c.path);
    const std::string log = testutil::StripTimestamps(testing::internal::GetCapturedStderr());
    EXPECT_EQ(got, c.exists);
    EXPECT_EQ(log, c.exists ? "[INFO] File " + c.path + " already exists.\n" : "");
  }
}

TEST(ExePathTest, IfExistsBelowUnreadableDirectory) {
  testutil::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::filesystem::create_directory(dir.Join("closed"));
  testutil::WriteFile(dir.Join("closed/file"), "x");
  ::chmod(dir.Join("closed").c_str(), 0);
  testing::internal::CaptureStderr();
  // Directory permissions do not bind root, so the check runs as an ordinary user.
  const int exists = testutil::RunUnprivileged(
      [&dir] { return utils::IfExists(dir.Join("closed/file")) ? 1 : 0; });
  EXPECT_EQ(exists, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

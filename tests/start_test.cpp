// Tests for the launch stage.
#include "vbox/start.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "standin_machine.h"
#include "test_util.h"

namespace {

// Waits up to ten seconds for the stand-ins to have recorded text.
bool WaitForCall(const testutil::StandinMachine& machine, const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    if (machine.Calls().find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(StartTest, OpenMissingFromSearchPath) {
  testutil::StandinMachine machine;
  testutil::TempDir empty;
  testutil::ScopedEnv path("PATH", empty.path());
  testing::internal::CaptureStderr();
  utils::Error error = vbox::StartVirtualBox();
  EXPECT_EQ(testutil::StripTimestamps(testing::internal::GetCapturedStderr()),
            "[INFO] Starting VirtualBox UI...\n");
  EXPECT_EQ(error.text(),
            "failed to launch VirtualBox: executable \"open\" not found on the search path");
}

// The stage starts open and goes on without it: the stand-in stays blocked until the test
// releases it after the stage has returned, and a failing open is not the stage's concern.
TEST(StartTest, DoesNotWaitForOpen) {
  for (bool open_fails : {false, true}) {
    testutil::StandinMachine machine;
    machine.WriteState("hold-open", "");
    if (open_fails) {
      machine.Fail("open", "Unable to find application named 'VirtualBox'\n");
    }
    testing::internal::CaptureStderr();
    utils::Error error = vbox::StartVirtualBox();
    EXPECT_EQ(testutil::StripTimestamps(testing::internal::GetCapturedStderr()),
              "[INFO] Starting VirtualBox UI...\n");
    EXPECT_FALSE(error) << error.text();
    ASSERT_TRUE(WaitForCall(machine, "open -a VirtualBox\n"));
    if (open_fails) {
      continue;
    }
    EXPECT_EQ(machine.Calls(), "open -a VirtualBox\n");
    machine.WriteState("release-open", "");
    ASSERT_TRUE(WaitForCall(machine, "open released\n"));
    EXPECT_EQ(machine.Calls(), "open -a VirtualBox\nopen released\n");
  }
}

}  // namespace

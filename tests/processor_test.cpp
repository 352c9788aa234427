// Tests for the start-up check of the Mac's processor.
#include "utils/processor.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

TEST(ProcessorTest, AppleSiliconWhenEitherValueSaysSo) {
  constexpr std::optional<bool> kUnreadable;
  struct Case {
    const char* name;
    utils::ProcessorReport report;
    bool apple_silicon;
  } cases[] = {
      {"translated by Rosetta", {true, true}, true},
      {"translated, arm64 unreadable", {true, kUnreadable}, true},
      {"native arm64", {false, true}, true},
      {"arm64, translation unreadable", {kUnreadable, true}, true},
      {"Intel", {false, false}, false},
      {"Intel without the arm64 name", {kUnreadable, false}, false},
      {"older macOS: nothing readable", {kUnreadable, kUnreadable}, false},
      {"not translated, arm64 unreadable", {false, kUnreadable}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::IsAppleSilicon(c.report), c.apple_silicon) << c.name;
  }
}

TEST(ProcessorTest, CheckStopsOnlyOnAppleSilicon) {
  Settings settings;
  settings.AppleSilicon = true;
  EXPECT_EQ(utils::CheckProcessor(settings).text(),
            "this Mac has an Apple-silicon processor, but the Nebrix appliance runs on Intel "
            "Macs only; nothing was changed");

  settings.AppleSilicon = false;
  EXPECT_FALSE(utils::CheckProcessor(settings));

  // The tests run on Linux, where the system tells nothing, or on an Intel Mac: both pass.
  settings.AppleSilicon.reset();
  EXPECT_FALSE(utils::CheckProcessor(settings));
}

}  // namespace

TEST(ProcessorTest, VirtualizationCheck) {
  struct Case {
    const char* name;
    std::optional<bool> support;
    std::string error;
    std::string log;
  } cases[] = {
      {"kern.hv_support 1", true, "", ""},
      {"kern.hv_support 0", false,
       "this Mac cannot run virtual machines: its hardware virtualization is not available "
       "(kern.hv_support is 0); on a Mac that is itself a virtual machine, turn on nested "
       "virtualization for it in its host; nothing was changed",
       ""},
      // As on Linux, or a system that does not know the name: the run goes on silently.
      {"unreadable", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const utils::Error error = utils::CheckVirtualization(c.support);
    EXPECT_EQ(testutil::StripTimestamps(testing::internal::GetCapturedStderr()), c.log) << c.name;
    EXPECT_EQ(error.text(), c.error) << c.name;
  }

  // The settings' answer wins over the system's.
  Settings settings;
  settings.HypervisorSupport = false;
  EXPECT_EQ(utils::CheckVirtualization(settings).text(), cases[1].error);
  settings.HypervisorSupport = true;
  EXPECT_FALSE(utils::CheckVirtualization(settings));

  // Unset, as in the shipped program: the system's answer, which on Linux is none; no line.
  settings.HypervisorSupport.reset();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(utils::CheckVirtualization(settings));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Tests for the start-up check of the Mac's processor.
#include "utils/processor.h"

#include <gtest/gtest.h>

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

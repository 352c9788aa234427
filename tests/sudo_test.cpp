// Tests for the start-up refusal of a run under sudo.
#include "utils/sudo.h"

#include <gtest/gtest.h>

namespace {

TEST(SudoTest, OnlyRootWithSudoUserIsUnderSudo) {
  struct Case {
    const char* name;
    uid_t euid;
    const char* sudo_user;
    bool under_sudo;
  } cases[] = {
      {"sudo", 0, "alice", true},
      {"root, started by a fleet tool", 0, nullptr, false},
      {"root, SUDO_USER empty", 0, "", false},
      {"an ordinary user", 501, nullptr, false},
      {"sudo -u to an ordinary user", 502, "alice", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::IsUnderSudo(c.euid, c.sudo_user), c.under_sudo) << c.name;
  }
}

TEST(SudoTest, CheckFollowsTheSettings) {
  Settings settings;
  settings.UnderSudo = true;
  EXPECT_EQ(utils::CheckNotUnderSudo(settings).text(),
            "run the installer without sudo: it asks for your password when it needs it, and "
            "under sudo the appliance would be registered for the root user instead of you");
  // Stated otherwise, the run goes on, also when the tests themselves run under sudo.
  settings.UnderSudo = false;
  EXPECT_FALSE(utils::CheckNotUnderSudo(settings));
}

}  // namespace

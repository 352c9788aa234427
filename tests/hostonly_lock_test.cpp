// Tests for a VM that another session holds locked while the host-only step switches its
// adapters, with the VBoxManage stand-in in VirtualBox's place.
#include <chrono>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "hostonly_fixture.h"

namespace {

using namespace hostonly_fixture;

// modifyvm finds the VM locked whenever another session holds it, also for a moment only
// (VirtualBox's window while it loads or saves the VM's settings, another VBoxManage command):
// each switch is tried again, after a pause and without a word, as many more times as the
// shipped settings say; a VM still locked then is warned of and left as it is, and the run goes
// on. The next run switches what is left once the VM is free.
TEST(HostOnlyTest, LockedVmIsTriedAgain) {
  const int retries = Settings{}.VmLockedRetries;
  const std::string two_adapters =
      kClassic + "nic3=\"hostonlynetwork\"\nhostonly-network3=\"gone\"\n";
  const std::string created = Created("nebrix", "192.168.56.0");
  const std::string add = Add("nebrix", "192.168.56");
  struct Case {
    const char* name;
    const char* state;  // the state file that locks the VM: running-NAME or locked-NAME
    std::string held;   // its content: empty for every call, or how many calls it holds
    std::string nics;
    std::string calls;  // after the reads
    std::string log;
    std::string next_calls{};  // of the next run, after the reads
    std::string next_log{};
  } cases[] = {
      {"held for one call", "locked", "1", kClassic, add + Modify(1, "nebrix", 2),
       created + Switched(1, "nebrix")},
      {"held for one call, two adapters", "locked", "1", two_adapters,
       add + Modify(1, "nebrix", 2) + Modify(3, "nebrix"),
       created + Switched(1, "nebrix") + Switched(3, "nebrix")},
      {"held for as many calls as there are tries after the first", "locked",
       std::to_string(retries), kClassic, add + Modify(1, "nebrix", 1 + retries),
       created + Switched(1, "nebrix")},
      {"held for one call more", "locked", std::to_string(retries + 1), kClassic,
       add + Modify(1, "nebrix", 1 + retries), created + kLocked, Modify(1, "nebrix"),
       Switched(1, "nebrix")},
      {"held throughout", "locked", "", kClassic, add + Modify(1, "nebrix", 1 + retries),
       created + kLocked, Modify(1, "nebrix", 1 + retries), kLocked},
      {"running VM", "running", "", kClassic, add + Modify(1, "nebrix", 1 + retries),
       created + kLocked, Modify(1, "nebrix", 1 + retries), kLocked},
  };
  for (const Case& c : cases) {
    Mac mac;
    // The pause is for LockedVmTriesArePausedApart; here it need not keep the test waiting.
    mac.machine.settings.VmLockedPause = std::chrono::milliseconds(20);
    mac.machine.WriteState("nics-nebrix-amd64", c.nics);
    mac.machine.WriteState(std::string(c.state) + "-nebrix-amd64", c.held);
    std::string log;
    std::string calls;
    utils::Error error = mac.Run("192.168.56.218", log, calls);
    EXPECT_FALSE(error) << c.name << ": " << error.text();
    EXPECT_EQ(calls, kReads + c.calls) << c.name;
    EXPECT_EQ(log, c.log) << c.name;

    error = mac.Run("192.168.56.218", log, calls);
    EXPECT_FALSE(error) << c.name << ": " << error.text();
    EXPECT_EQ(calls, kReads + c.next_calls) << c.name;
    EXPECT_EQ(log, c.next_log) << c.name;
  }
}

// Each try after a locked answer begins VmLockedPause or more after the one before; the stand-in
// notes when each modifyvm call begins.
TEST(HostOnlyTest, LockedVmTriesArePausedApart) {
  Mac mac;
  // Long beside a call, so that a missing pause shows.
  mac.machine.settings.VmLockedPause = std::chrono::milliseconds(1000);
  mac.machine.WriteState("nics-nebrix-amd64", kClassic);
  mac.machine.WriteState("locked-nebrix-amd64", "2");
  mac.machine.WriteState("modifyvm-times", "");
  std::string log;
  std::string calls;
  const utils::Error error = mac.Run("192.168.56.218", log, calls);
  EXPECT_FALSE(error) << error.text();
  EXPECT_TRUE(log.ends_with(Switched(1, "nebrix"))) << log;

  std::vector<double> begun;
  std::istringstream times(testutil::ReadFile(mac.machine.root() + "/.standin/modifyvm-times"));
  for (double time = 0; times >> time;) begun.push_back(time);
  ASSERT_EQ(begun.size(), 3U);
  for (size_t i = 1; i < begun.size(); ++i) {
    EXPECT_GE(begun[i] - begun[i - 1], 1.0) << "try " << i + 1;
  }
}

}  // namespace

// Tests for attaching the appliance's VM to a host-only network, with the VBoxManage stand-in
// in VirtualBox's place.
#include "vbox/hostonly.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "hostonly_fixture.h"

namespace {

using namespace hostonly_fixture;

TEST(HostOnlyTest, AdaptersAndNetworks) {
  struct Case {
    const char* name = "";
    std::string version{};       // what --version prints; empty for the stand-in's 7.1.6r167084
    const char* fail = nullptr;  // a stand-in call that fails
    std::string vms{};           // the registered VMs; empty for the appliance's VM second
    std::string nics{};          // the VM's adapter lines; empty for one NAT adapter
    std::string networks{};      // the host-only networks
    std::string ip = "192.168.56.218";
    bool english_only = false;  // a choice that rests on the English state word
    std::string calls{};        // the calls made
    std::string log{};
  } cases[] = {
      {.name = "VirtualBox 6 keeps its classic adapters",
       .version = "6.1.50r161033\n",
       .nics = kClassic,
       .calls = kVersion},
      {.name = "unreadable version",
       .version = "VirtualBox\n",
       .nics = kClassic,
       .calls = kVersion,
       .log =
           "[WARN] Could not read the VirtualBox version (it printed 'VirtualBox'); " + kLeftAlone},
      {.name = "version call fails",
       .fail = "VBoxManage-version",
       .nics = kClassic,
       .calls = kVersion,
       .log = "[WARN] Could not read the VirtualBox version (exit status 1); " + kLeftAlone},
      {.name = "classic adapter, no network yet",
       .nics = kClassic,
       .calls = kVersion + kRead + kNetworks + Add("nebrix", "192.168.56") + Modify(1, "nebrix"),
       .log = Created("nebrix", "192.168.56.0") + Switched(1, "nebrix")},
      {.name = "a network holding the address is reused (on a beta version)",
       .version = "7.2.0_BETA1r168000\n",
       .nics = kClassic,
       .networks = Network("Other", "10.0.0.1") + Network("HostNet", "192.168.56.1"),
       .calls = kVersion + kRead + kNetworks + Modify(1, "HostNet"),
       .log = Switched(1, "HostNet")},
      {.name = "a disabled network holding the address is enabled and reused",
       .nics = kClassic,
       .networks = Network("Off", "192.168.56.1", "255.255.255.0", "Disabled"),
       .calls = kVersion + kRead + kNetworks + Enable("Off") + Modify(1, "Off"),
       .log = Enabled("Off") + Switched(1, "Off")},
      {.name = "an enabled network is preferred to a disabled one listed before it",
       .nics = kClassic,
       .networks = Network("Off", "192.168.56.1", "255.255.255.0", "Disabled") +
                   Network("On", "192.168.56.2"),
       .english_only = true,
       .calls = kVersion + kRead + kNetworks + Modify(1, "On"),
       .log = Switched(1, "On")},
      {.name = "adapter already on a disabled network holding the address",
       .nics = "nic1=\"hostonlynetwork\"\nhostonly-network1=\"Off\"\n",
       .networks = Network("Off", "192.168.56.1", "255.255.255.0", "Disabled"),
       .calls = kVersion + kRead + kNetworks + Enable("Off"),
       .log = Enabled("Off")},
      {.name = "a network on another subnet: a new one, under a free name",
       .nics = "nic1=\"hostonlynetwork\"\nhostonly-network1=\"nebrix\"\n",
       .networks = Network("nebrix", "192.168.57.1"),
       .calls =
           kVersion + kRead + kNetworks + Add("nebrix-2", "192.168.56") + Modify(1, "nebrix-2"),
       .log = Created("nebrix-2", "192.168.56.0") + Switched(1, "nebrix-2")},
      {.name = "adapter already on a network holding the address",
       .nics = "nic1=\"hostonlynetwork\"\nhostonly-network1=\"Host Only Net\"\n",
       .networks = Network("Host Only Net", "192.168.0.1", "255.255.0.0"),
       .calls = kVersion + kRead + kNetworks},
      {.name = "two host-only adapters, one on a network that is gone",
       .nics = "nictype1=\"82540EM\"\nnic1=\"hostonly\"\nhostonlyadapter1=\"vboxnet0\"\n"
               "cableconnected1=\"on\"\nnic2=\"nat\"\nnic3=\"hostonlynetwork\"\n"
               "hostonly-network3=\"gone\"\nnicspeed3=0\n",
       .calls = kVersion + kRead + kNetworks + Add("nebrix", "192.168.56") + Modify(1, "nebrix") +
                Modify(3, "nebrix"),
       .log = Created("nebrix", "192.168.56.0") + Switched(1, "nebrix") + Switched(3, "nebrix")},
      {.name = "NAT only",
       .nics = "description=\"nic2=\\\"hostonly\\\"\"\nnic1=\"nat\"\nnic2=\"none\"\n"
               "hostonlyadapter2=\"vboxnet0\"\nnic3=hostonly\n",
       .calls = kVersion + kRead},
      {.name = "VM listed only under a longer name",
       .vms = "nebrix-amd64-old\n",
       .calls = kVersion + kList,
       .log = "[WARN] VirtualBox lists no virtual machine named exactly 'nebrix-amd64'; " +
              kLeftAlone},
      {.name = "address on another /24 than the adapter's network",
       .nics = "nic1=\"hostonlynetwork\"\nhostonly-network1=\"nebrix\"\n",
       .networks = Network("nebrix", "192.168.56.1"),
       .ip = "10.20.30.40",
       .calls = kVersion + kRead + kNetworks + Add("nebrix-2", "10.20.30", ".1", ".39") +
                Modify(1, "nebrix-2"),
       .log = Created("nebrix-2", "10.20.30.0") + Switched(1, "nebrix-2")},
      {.name = "address that is not IPv4",
       .nics = kClassic,
       .ip = "appliance.local",
       .calls = kVersion,
       .log = "[WARN] 'appliance.local' is not an IPv4 address, so no host-only network can be "
              "chosen for it; " +
              kLeftAlone},
      {.name = "adapter on a network whose name holds a backslash, printed raw",
       .nics = "nic1=\"hostonlynetwork\"\nhostonly-network1=\"lab\\net\"\n",
       .networks = Network("lab\\net", "192.168.56.1") + Network("labnet", "10.0.0.1"),
       .calls = kVersion + kRead + kNetworks},
  };
  // On a Mac set to Russian the same changes are made; the networks used are also enabled on
  // every run (the state word is not "Enabled"), which changes nothing on an enabled one.
  for (const Case& c : cases) {
    std::string english_networks;
    for (const bool russian : {false, true}) {
      // Only the network listing differs in Russian, where any network may look off.
      if (russian && (c.english_only || c.networks.empty())) continue;
      const std::string name = std::string(russian ? "Russian: " : "English: ") + c.name;
      Mac mac;
      testutil::StandinMachine& m = mac.machine;
      if (russian) m.WriteState("language", "ru");
      if (!c.version.empty()) m.WriteState("version", c.version);
      if (c.fail != nullptr) m.Fail(c.fail);
      if (!c.vms.empty()) m.WriteState("vms", c.vms);
      if (!c.nics.empty()) m.WriteState("nics-nebrix-amd64", c.nics);
      if (!c.networks.empty()) m.WriteState("hostonlynets", c.networks);
      std::string log;
      std::string calls;
      utils::Error error = mac.Run(c.ip, log, calls);
      EXPECT_FALSE(error) << name << ": " << error.text();
      EXPECT_EQ(WithoutEnabling(calls, russian), WithoutEnabling(c.calls, russian)) << name;
      EXPECT_EQ(WithoutEnabling(log, russian), WithoutEnabling(c.log, russian)) << name;
      const std::string networks = testutil::ReadFile(m.root() + "/.standin/hostonlynets");
      if (!russian) english_networks = networks;
      EXPECT_EQ(networks, english_networks) << name;
      // A second run finds nothing left to change.
      error = mac.Run(c.ip, log, calls);
      EXPECT_FALSE(error) << name << ": " << error.text();
      EXPECT_EQ(calls.find("hostonlynet add"), std::string::npos) << name << "\n" << calls;
      EXPECT_EQ(calls.find("modifyvm"), std::string::npos) << name << "\n" << calls;
      EXPECT_EQ(WithoutEnabling(log, russian).find("[INFO]"), std::string::npos) << name << log;
    }
  }
}

// A new network keeps the VM's address out of its DHCP range and off its lower address, which
// the Mac takes: vmnet makes the lower address the host's and the addresses after it, up to
// the upper one, its DHCP pool (Devices/Network/DrvVMNet.m, drvVMNetAttach; Apple's
// vmnet_start_address_key). Above .199 it is VirtualBox's own default network, .1 to .199.
TEST(HostOnlyTest, NewNetworkKeepsTheAddressOutOfItsRange) {
  const struct {
    const char* ip;
    const char* lower;
    const char* upper;
  } cases[] = {
      {".1", ".2", ".254"},   {".2", ".3", ".254"},   {".3", ".1", ".2"},
      {".10", ".1", ".9"},    {".199", ".1", ".198"}, {".200", ".1", ".199"},
      {".218", ".1", ".199"}, {".254", ".1", ".199"},
  };
  for (const auto& c : cases) {
    Mac mac;
    mac.machine.WriteState("nics-nebrix-amd64", kClassic);
    std::string log;
    std::string calls;
    const utils::Error error = mac.Run(std::string("192.168.56") + c.ip, log, calls);
    EXPECT_FALSE(error) << c.ip << ": " << error.text();
    EXPECT_EQ(calls, kReads + Add("nebrix", "192.168.56", c.lower, c.upper) + Modify(1, "nebrix"))
        << c.ip;
    EXPECT_EQ(log, Created("nebrix", "192.168.56.0") + Switched(1, "nebrix")) << c.ip;
  }
}

// Networks on the VM's subnet are judged by where its address (.218) falls in them: one that
// leaves it for fixed use is taken first, then one of our own making that spans the subnet
// (narrowed once), then one whose DHCP range holds it (with a warning); one whose lower
// address is the VM's is never taken, and when it is the only one the step fails. The second
// run changes nothing.
TEST(HostOnlyTest, ExistingNetworksByWhereTheAddressFalls) {
  // VirtualBox 7 makes this one from the old vboxnet0 DHCP server when a VM with a classic
  // adapter starts (Main/src-client/ConsoleImplConfigCommon.cpp).
  const std::string legacy = "Legacy vboxnet0 Network";
  const std::string on_legacy = "nic1=\"hostonlynetwork\"\nhostonly-network1=\"" + legacy + "\"\n";
  const std::string blocked =
      "failed to attach the virtual machine to a host-only network: the host-only network "
      "'Taken' gives the Mac 192.168.56.218, the virtual machine's own address, and no other "
      "network is on its subnet; give it other addresses with VBoxManage hostonlynet modify "
      "--name 'Taken' --lower-ip 192.168.56.1 --upper-ip 192.168.56.199 (or remove it), then "
      "run the installer again";
  const struct {
    const char* name;
    std::string nics;
    std::string networks;
    std::string calls;  // after the reads
    std::string log;
    std::string error{};
  } cases[] = {
      {"the address left for fixed use", kClassic, Net("HostNetwork", ".1", ".199"),
       Modify(1, "HostNetwork"), Switched(1, "HostNetwork")},
      {"the address in the DHCP range of the only network", kClassic, Net(legacy, ".101", ".254"),
       Modify(1, legacy), Crowded(legacy) + Switched(1, legacy)},
      {"one leaving the address for fixed use before one whose range holds it", kClassic,
       Net(legacy, ".101", ".254") + Net("Fixed", ".1", ".100"), Modify(1, "Fixed"),
       Switched(1, "Fixed")},
      {"an adapter on a network whose range holds the address, and a better one", on_legacy,
       Net(legacy, ".101", ".254") + Net("Fixed", ".1", ".199"), Modify(1, "Fixed"),
       Switched(1, "Fixed")},
      {"an adapter on the only network, whose range holds the address", on_legacy,
       Net(legacy, ".101", ".254"), "", Crowded(legacy)},
      {"the address as the only network's lower address", kClassic, Net("Taken", ".218", ".254"),
       "", "", blocked},
      {"an adapter on a network whose lower address is the address, and another network",
       "nic1=\"hostonlynetwork\"\nhostonly-network1=\"Taken\"\n",
       Net("Taken", ".218", ".254") + Net(legacy, ".101", ".254"), Modify(1, legacy),
       Crowded(legacy) + Switched(1, legacy)},
      {"our own network from an earlier run, across the subnet, is narrowed",
       "nic1=\"hostonlynetwork\"\nhostonly-network1=\"nebrix\"\n", Net("nebrix", ".1", ".254"),
       Narrow("nebrix"), Narrowed("nebrix")},
      {"our own, disabled, before one whose range holds the address", kClassic,
       Net(legacy, ".101", ".254") + Net("nebrix-2", ".1", ".254", "Disabled"),
       Narrow("nebrix-2") + Enable("nebrix-2") + Modify(1, "nebrix-2"),
       Narrowed("nebrix-2") + Enabled("nebrix-2") + Switched(1, "nebrix-2")},
      {"a network of another's naming across the subnet is not ours", kClassic,
       Net("nebrix-lab", ".1", ".254"), Modify(1, "nebrix-lab"),
       Crowded("nebrix-lab") + Switched(1, "nebrix-lab")},
  };
  for (const auto& c : cases) {
    Mac mac;
    mac.machine.WriteState("nics-nebrix-amd64", c.nics);
    mac.machine.WriteState("hostonlynets", c.networks);
    std::string log;
    std::string calls;
    utils::Error error = mac.Run("192.168.56.218", log, calls);
    EXPECT_EQ(error.text(), c.error) << c.name;
    EXPECT_EQ(calls, kReads + c.calls) << c.name;
    EXPECT_EQ(log, c.log) << c.name;

    const std::string networks = testutil::ReadFile(mac.machine.root() + "/.standin/hostonlynets");
    error = mac.Run("192.168.56.218", log, calls);
    EXPECT_EQ(error.text(), c.error) << c.name;
    EXPECT_EQ(calls, kReads) << c.name;
    EXPECT_EQ(log.find("[INFO]"), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(testutil::ReadFile(mac.machine.root() + "/.standin/hostonlynets"), networks)
        << c.name;
  }
}

// A failing VBoxManage call fails the step with the tool's error and output; once the tool
// works again, the next run mends what is left.
TEST(HostOnlyTest, ToolFailures) {
  const std::string output = "VBoxManage: error: broken\n";
  struct Case {
    const char* fail;
    std::string error;
    std::string calls;
    std::string next_calls;  // of the next run, once the call works again
    std::string networks{};
    std::string target = "nebrix";
  } cases[] = {
      {"VBoxManage-list", "failed to read the virtual machine's network settings", kVersion + kList,
       kVersion + kRead + kNetworks + Add("nebrix", "192.168.56") + Modify(1, "nebrix")},
      {"VBoxManage-showvminfo", "failed to read the virtual machine's network settings",
       kVersion + kRead,
       kVersion + kRead + kNetworks + Add("nebrix", "192.168.56") + Modify(1, "nebrix")},
      {"VBoxManage-list-hostonlynets", "failed to read the virtual machine's network settings",
       kVersion + kRead + kNetworks,
       kVersion + kRead + kNetworks + Add("nebrix", "192.168.56") + Modify(1, "nebrix")},
      {"VBoxManage-hostonlynet", "failed to create a host-only network",
       kVersion + kRead + kNetworks + Add("nebrix", "192.168.56"),
       kVersion + kRead + kNetworks + Add("nebrix", "192.168.56") + Modify(1, "nebrix")},
      {"VBoxManage-modifyvm", "failed to attach the virtual machine to the host-only network",
       kVersion + kRead + kNetworks + Add("nebrix", "192.168.56") + Modify(1, "nebrix"),
       kVersion + kRead + kNetworks + Modify(1, "nebrix")},
      {"VBoxManage-hostonlynet-modify", "failed to enable a host-only network",
       kVersion + kRead + kNetworks + Enable("Off"),
       kVersion + kRead + kNetworks + Enable("Off") + Modify(1, "Off"),
       Network("Off", "192.168.56.1", "255.255.255.0", "Disabled"), "Off"},
      {"VBoxManage-hostonlynet-modify", "failed to narrow a host-only network",
       kVersion + kRead + kNetworks + Narrow("nebrix"),
       kVersion + kRead + kNetworks + Narrow("nebrix") + Modify(1, "nebrix"),
       Net("nebrix", ".1", ".254")},
  };
  for (const Case& c : cases) {
    Mac mac;
    mac.machine.WriteState("nics-nebrix-amd64", kClassic);
    if (!c.networks.empty()) mac.machine.WriteState("hostonlynets", c.networks);
    mac.machine.Fail(c.fail, output);
    std::string log;
    std::string calls;
    utils::Error error = mac.Run("192.168.56.218", log, calls);
    EXPECT_EQ(error.text(), c.error + ":\nError: exit status 1\nOutput: " + output) << c.fail;
    EXPECT_EQ(calls, c.calls) << c.fail;

    std::filesystem::remove(mac.machine.root() + "/.standin/fail-" + c.fail);
    error = mac.Run("192.168.56.218", log, calls);
    EXPECT_FALSE(error) << c.fail << ": " << error.text();
    EXPECT_EQ(calls, c.next_calls) << c.fail;
    EXPECT_TRUE(log.ends_with(Switched(1, c.target))) << c.fail << "\n" << log;
  }
}

}  // namespace

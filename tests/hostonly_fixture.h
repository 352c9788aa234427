// What the host-only step's tests share: the calls the step makes to the VBoxManage stand-in,
// the lines it logs, and a Mac with VirtualBox installed and the appliance's VM registered.
#pragma once

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "standin_machine.h"
#include "test_util.h"
#include "vbox/hostonly.h"

namespace hostonly_fixture {

// The appliance's VM is the second one listed.
inline const std::string kUuid = testutil::StandinUuid(2);
inline const std::string kVersion = "VBoxManage --version\n";
inline const std::string kList = "VBoxManage list vms\n";
inline const std::string kRead = kList + "VBoxManage showvminfo " + kUuid + " --machinereadable\n";
inline const std::string kNetworks = "VBoxManage list hostonlynets\n";
// The calls that read the VM's adapters and the host-only networks.
inline const std::string kReads = kVersion + kRead + kNetworks;

inline const std::string kClassic =
    "nic1=\"hostonly\"\nhostonlyadapter1=\"vboxnet0\"\nnic2=\"none\"\n";
inline const std::string kLeftAlone =
    "the virtual machine's network adapters are left as they are.\n";
// A VM still locked after the tries: modifyvm fails with VBOX_E_INVALID_OBJECT_STATE, and the
// run goes on.
inline const std::string kLocked =
    "[WARN] The virtual machine 'nebrix-amd64' is running, or another program holds it "
    "(VirtualBox's window while it saves the VM's settings, or another VBoxManage command), so "
    "its network adapters could not be switched to the host-only network 'nebrix'. They can be "
    "switched once it is free: stop the VM if it is running, then run the installer again.\n";

// A new network, from its lower to its upper address ("192.168.56." + ".1" and ".199").
inline std::string Add(const std::string& name, const std::string& net, const char* lower = ".1",
                       const char* upper = ".199") {
  return "VBoxManage hostonlynet add --name " + name + " --netmask 255.255.255.0 --lower-ip " +
         net + lower + " --upper-ip " + net + upper + "\n";
}

inline std::string Modify(int slot, const std::string& network, int times = 1) {
  const std::string n = std::to_string(slot);
  const std::string call = "VBoxManage modifyvm " + kUuid + " --nic" + n +
                           " hostonlynet --host-only-net" + n + " " + network + "\n";
  std::string calls;
  for (int i = 0; i < times; ++i) calls += call;
  return calls;
}

inline std::string Enable(const std::string& network) {
  return "VBoxManage hostonlynet modify --name " + network + " --enable\n";
}

inline std::string Enabled(const std::string& network) {
  return "[INFO] Enabled the host-only network '" + network + "'.\n";
}

inline std::string Created(const std::string& name, const std::string& subnet) {
  return "[INFO] Created the host-only network '" + name + "' for " + subnet +
         " with mask 255.255.255.0.\n";
}

inline std::string Switched(int slot, const std::string& network) {
  return "[INFO] Switched network adapter " + std::to_string(slot) +
         " of the virtual machine to the host-only network '" + network + "'.\n";
}

// The calls or log lines without those that enable a network, in Russian.
inline std::string WithoutEnabling(const std::string& text, bool russian) {
  if (!russian) return text;
  std::string kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("hostonlynet modify") == std::string::npos &&
        line.find("[INFO] Enabled the host-only network") == std::string::npos) {
      kept += line + "\n";
    }
  }
  return kept;
}

// A network as `list hostonlynets` prints it, a blank line after its GUID and at its end; its
// upper address is its lower one unless given.
inline std::string Network(const std::string& name, const std::string& lower_ip,
                           const std::string& mask = "255.255.255.0", const char* state = "Enabled",
                           const std::string& upper_ip = "") {
  return "Name:            " + name +
         "\nGUID:            c0ffee00-0000-4000-8000-000000000001\n\nState:           " + state +
         "\nNetworkMask:     " + mask + "\nLowerIP:         " + lower_ip +
         "\nUpperIP:         " + (upper_ip.empty() ? lower_ip : upper_ip) +
         "\nVBoxNetworkName: hostonly-" + name + "\n\n";
}

// A network on 192.168.56.0/24, enabled unless said, from its lower to its upper address.
inline std::string Net(const std::string& name, const char* lower, const char* upper,
                       const char* state = "Enabled") {
  return Network(name, std::string("192.168.56") + lower, "255.255.255.0", state,
                 std::string("192.168.56") + upper);
}

// Our own network given the addresses that keep 192.168.56.218 out of its DHCP range.
inline std::string Narrow(const std::string& network) {
  return "VBoxManage hostonlynet modify --name " + network +
         " --lower-ip 192.168.56.1 --upper-ip 192.168.56.199\n";
}

inline std::string Narrowed(const std::string& network) {
  return "[INFO] Narrowed the host-only network '" + network +
         "' to the addresses 192.168.56.1 to 192.168.56.199, which leave 192.168.56.218 out of "
         "its DHCP range.\n";
}

inline std::string Crowded(const std::string& network) {
  return "[WARN] The DHCP range of the host-only network '" + network +
         "' holds 192.168.56.218, so a second virtual machine on it could be given the same "
         "address as this one. To keep the address out of that range: VBoxManage hostonlynet "
         "modify --name '" +
         network + "' --lower-ip 192.168.56.1 --upper-ip 192.168.56.199\n";
}

// The step run on a Mac with VirtualBox installed and the appliance's VM registered.
struct Mac {
  testutil::StandinMachine machine;
  Mac() {
    machine.InstallVirtualBox();
    machine.WriteState("vms", "ubuntu-22\nnebrix-amd64\n");
  }
  // Runs the step with the log captured; returns the error and leaves the log in log, and the
  // calls it made in calls.
  utils::Error Run(const std::string& ip, std::string& log, std::string& calls) {
    const size_t before = machine.Calls().size();
    testing::internal::CaptureStderr();
    utils::Error error = vbox::AttachHostOnlyNetwork(machine.settings, ip);
    log = testutil::StripTimestamps(testing::internal::GetCapturedStderr());
    calls = machine.Calls().substr(before);
    return error;
  }
};

}  // namespace hostonly_fixture

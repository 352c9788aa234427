// Attaching the appliance's VM to a host-only network that holds its address (VirtualBox 7+).
#include "vbox/hostonly.h"

#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "utils/log.h"
#include "utils/quote.h"
#include "vbox/hostonly_plan.h"
#include "vbox/import.h"
#include "vbox/vboxmanage.h"
#include "vbox/vboxmanage_output.h"

namespace vbox {

namespace {

constexpr const char* kReadContext = "failed to read the virtual machine's network settings";
constexpr const char* kLeftAlone = "the virtual machine's network adapters are left as they are";

// The command that gives a network the plan's addresses, for the user to run.
std::string ModifyCommand(const HostOnlyPlan& plan, const std::string& network) {
  return "VBoxManage hostonlynet modify --name " + utils::ShellQuote(network) + " --lower-ip " +
         plan.lower_ip + " --upper-ip " + plan.upper_ip;
}

// Gives our own networks in the plan the addresses that keep ip out of their DHCP range.
utils::Error Narrow(const Settings& settings, const HostOnlyPlan& plan, const std::string& ip) {
  for (const std::string& name : plan.narrow) {
    const utils::Result<std::string> modify =
        RunVBoxManage(settings, {"hostonlynet", "modify", "--name", name, "--lower-ip",
                                 plan.lower_ip, "--upper-ip", plan.upper_ip});
    if (modify.error) return VBoxManageError("failed to narrow a host-only network", modify);
    utils::Logf(
        "[INFO] Narrowed the host-only network '%s' to the addresses %s to %s, which leave %s "
        "out of its DHCP range.",
        name.c_str(), plan.lower_ip.c_str(), plan.upper_ip.c_str(), ip.c_str());
  }
  return {};
}

// Whether a failed VBoxManage call found the VM locked by another session.
bool Locked(const utils::Result<std::string>& run) {
  return run.error && run.value.find(VmLockedCode) != std::string::npos;
}

// Puts the VM's adapter in slot on network; the last try's output and error are the result.
// VBoxSVC refuses the write lock that modifyvm takes whenever another session holds the VM
// (Main/src-server/MachineImpl.cpp, Machine::lockMachine: VBOX_E_INVALID_OBJECT_STATE, "The
// machine '%s' is already locked for a session (or being unlocked)"), also for a moment only:
// VirtualBox's window locks it to load and to save its settings and unlocks it right after
// (Frontends/VirtualBox/src/settings, UISettingsDialogMachine::sltMarkLoaded and sltMarkSaved
// in 7.0, UIAdvancedSettingsDialogMachine::sltHandleSerializationFinished in 7.1), and so does
// another VBoxManage command. So a call that finds it locked is tried VmLockedRetries more
// times, VmLockedPause apart, without a word in the log.
utils::Result<std::string> SwitchAdapter(const Settings& settings, const std::string& uuid,
                                         int slot, const std::string& network) {
  const std::string n = std::to_string(slot);
  const std::vector<std::string> args = {
      "modifyvm", uuid, "--nic" + n, "hostonlynet", "--host-only-net" + n, network};
  utils::Result<std::string> modify = RunVBoxManage(settings, args);
  for (int retry = 0; retry < settings.VmLockedRetries && Locked(modify); ++retry) {
    std::this_thread::sleep_for(settings.VmLockedPause);
    modify = RunVBoxManage(settings, args);
  }
  return modify;
}

// Makes the plan's changes in order: the new network, the networks to narrow and to enable,
// and then the adapters to switch. A VM that stays locked through the tries (running, or held
// by another program) is left as it is, with a warning.
utils::Error Carry(const Settings& settings, const HostOnlyPlan& plan, const std::string& uuid,
                   const std::string& ip) {
  if (!plan.create.empty()) {
    const utils::Result<std::string> add = RunVBoxManage(
        settings, {"hostonlynet", "add", "--name", plan.create, "--netmask", HostOnlyNetmask,
                   "--lower-ip", plan.lower_ip, "--upper-ip", plan.upper_ip});
    if (add.error) return VBoxManageError("failed to create a host-only network", add);
    utils::Logf("[INFO] Created the host-only network '%s' for %s with mask %s.",
                plan.create.c_str(), plan.subnet.c_str(), HostOnlyNetmask);
  }
  if (utils::Error error = Narrow(settings, plan, ip)) return error;
  for (const std::string& name : plan.enable) {
    const utils::Result<std::string> enable =
        RunVBoxManage(settings, {"hostonlynet", "modify", "--name", name, "--enable"});
    if (enable.error) return VBoxManageError("failed to enable a host-only network", enable);
    utils::Logf("[INFO] Enabled the host-only network '%s'.", name.c_str());
  }
  for (const int slot : plan.slots) {
    const utils::Result<std::string> modify = SwitchAdapter(settings, uuid, slot, plan.network);
    if (Locked(modify)) {
      utils::Logf(
          "[WARN] The virtual machine '%s' is running, or another program holds it "
          "(VirtualBox's window while it saves the VM's settings, or another VBoxManage "
          "command), so its network adapters could not be switched to the host-only network "
          "'%s'. They can be switched once it is free: stop the VM if it is running, then run "
          "the installer again.",
          VmName, plan.network.c_str());
      return {};
    }
    if (modify.error) {
      return VBoxManageError("failed to attach the virtual machine to the host-only network",
                             modify);
    }
    utils::Logf(
        "[INFO] Switched network adapter %d of the virtual machine to the host-only "
        "network '%s'.",
        slot, plan.network.c_str());
  }
  return {};
}

// What the plan says of the networks on the address's subnet: an error when the one there
// gives the Mac the VM's address, a warning for each one used whose DHCP range holds it.
utils::Error Report(const HostOnlyPlan& plan, const std::string& ip) {
  if (!plan.blocked.empty()) {
    return utils::Error::Format(
        "failed to attach the virtual machine to a host-only network: the host-only network "
        "'%s' gives the Mac %s, the virtual machine's own address, and no other network is on "
        "its subnet; give it other addresses with %s (or remove it), then run the installer "
        "again",
        plan.blocked.c_str(), ip.c_str(), ModifyCommand(plan, plan.blocked).c_str());
  }
  for (const std::string& name : plan.crowded) {
    utils::Logf(
        "[WARN] The DHCP range of the host-only network '%s' holds %s, so a second virtual "
        "machine on it could be given the same address as this one. To keep the address out "
        "of that range: %s",
        name.c_str(), ip.c_str(), ModifyCommand(plan, name).c_str());
  }
  return {};
}

}  // namespace

utils::Error AttachHostOnlyNetwork(const Settings& settings, const std::string& ip) {
  const utils::Result<std::string> version = RunVBoxManage(settings, {"--version"});
  const std::optional<int> major = version.error ? std::nullopt : MajorVersion(version.value);
  if (!major) {
    const std::string why = version.error
                                ? version.error.text()
                                : "it printed '" + std::string(TrimSpaces(version.value)) + "'";
    utils::Logf("[WARN] Could not read the VirtualBox version (%s); %s.", why.c_str(), kLeftAlone);
    return {};
  }
  if (*major < HostOnlyNetworksSince) return {};

  const std::optional<std::uint32_t> address = ParseIPv4(ip);
  if (!address) {
    utils::Logf(
        "[WARN] '%s' is not an IPv4 address, so no host-only network can be chosen for it; %s.",
        ip.c_str(), kLeftAlone);
    return {};
  }

  const utils::Result<std::string> list = RunVBoxManage(settings, {"list", "vms"});
  if (list.error) return VBoxManageError(kReadContext, list);
  const std::optional<std::string> uuid = VmUuid(list.value, VmName);
  if (!uuid) {
    utils::Logf("[WARN] VirtualBox lists no virtual machine named exactly '%s'; %s.", VmName,
                kLeftAlone);
    return {};
  }

  const utils::Result<std::string> info =
      RunVBoxManage(settings, {"showvminfo", *uuid, "--machinereadable"});
  if (info.error) return VBoxManageError(kReadContext, info);
  const std::vector<Adapter> adapters = HostOnlyAdapters(info.value);
  if (adapters.empty()) return {};

  const utils::Result<std::string> listed = RunVBoxManage(settings, {"list", "hostonlynets"});
  if (listed.error) return VBoxManageError(kReadContext, listed);

  const HostOnlyPlan plan = PlanHostOnly(adapters, Networks(listed.value), *address);
  if (utils::Error error = Report(plan, ip)) return error;
  if (plan.Empty()) return {};
  return Carry(settings, plan, *uuid, ip);
}

}  // namespace vbox

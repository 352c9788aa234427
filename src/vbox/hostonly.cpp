// Attaching the appliance's VM to a host-only network that holds its address (VirtualBox 7+).
#include "vbox/hostonly.h"

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/log.h"
#include "utils/process.h"
#include "vbox/import.h"
#include "vbox/vboxmanage_output.h"

namespace vbox {

namespace {

constexpr const char* kReadContext = "failed to read the virtual machine's network settings";
constexpr const char* kLeftAlone = "the virtual machine's network adapters are left as they are";

utils::Result<std::string> RunVBoxManage(const Settings& settings, std::vector<std::string> args) {
  return utils::CombinedOutput(utils::MakeCommand(getVBoxManagePath(settings), std::move(args)));
}

// A dotted IPv4 address as a number in host byte order.
std::optional<std::uint32_t> ParseIPv4(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

std::string FormatIPv4(std::uint32_t address) {
  return utils::Sprintf("%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                        (address >> 8) & 0xFF, address & 0xFF);
}

// Whether the network's subnet holds the address: it and the network's lower address agree
// under the network's mask.
bool Holds(const Network& network, std::uint32_t address) {
  const std::optional<std::uint32_t> mask = ParseIPv4(network.mask);
  const std::optional<std::uint32_t> lower = ParseIPv4(network.lower_ip);
  return mask && lower && (address & *mask) == (*lower & *mask);
}

const Network* Find(const std::vector<Network>& networks, std::string_view name) {
  for (const Network& network : networks) {
    if (network.name == name) return &network;
  }
  return nullptr;
}

// The network name to create: HostOnlyNetworkName, or with "-2", "-3", ... added while taken.
std::string FreeName(const std::vector<Network>& networks) {
  std::string name = HostOnlyNetworkName;
  for (int n = 2; Find(networks, name) != nullptr; ++n) {
    name = utils::Sprintf("%s-%d", HostOnlyNetworkName, n);
  }
  return name;
}

// The name of a host-only network that holds the address: the first listed one that does,
// or else one created for the address's subnet.
utils::Result<std::string> NetworkFor(const Settings& settings,
                                      const std::vector<Network>& networks, std::uint32_t address) {
  for (const Network& network : networks) {
    if (Holds(network, address)) return {network.name, {}};
  }
  const std::string name = FreeName(networks);
  const std::string subnet = FormatIPv4(address & *ParseIPv4(HostOnlyNetmask));
  const utils::Result<std::string> add =
      RunVBoxManage(settings, {"hostonlynet", "add", "--name", name, "--netmask", HostOnlyNetmask,
                               "--lower-ip", subnet, "--upper-ip", subnet});
  if (add.error) return {"", VBoxManageError("failed to create a host-only network", add)};
  utils::Logf("[INFO] Created the host-only network '%s' for %s with mask %s.", name.c_str(),
              subnet.c_str(), HostOnlyNetmask);
  return {name, {}};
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
  const std::vector<Network> networks = Networks(listed.value);

  std::vector<int> to_switch;
  for (const Adapter& adapter : adapters) {
    const Network* network = Find(networks, adapter.network);
    if (adapter.kind == "hostonly" || network == nullptr || !Holds(*network, *address)) {
      to_switch.push_back(adapter.slot);
    }
  }
  if (to_switch.empty()) return {};

  const utils::Result<std::string> target = NetworkFor(settings, networks, *address);
  if (target.error) return target.error;

  for (const int slot : to_switch) {
    const std::string n = std::to_string(slot);
    const utils::Result<std::string> modify = RunVBoxManage(
        settings,
        {"modifyvm", *uuid, "--nic" + n, "hostonlynet", "--host-only-net" + n, target.value});
    if (modify.error && modify.value.find(VmLockedText) != std::string::npos) {
      utils::Logf(
          "[WARN] The virtual machine '%s' is running, so its network adapters could not be "
          "switched to the host-only network '%s': stop the VM and run the installer again.",
          VmName, target.value.c_str());
      return {};
    }
    if (modify.error) {
      return VBoxManageError("failed to attach the virtual machine to the host-only network",
                             modify);
    }
    utils::Logf(
        "[INFO] Switched network adapter %d of the virtual machine to the host-only "
        "network '%s'.",
        slot, target.value.c_str());
  }
  return {};
}

}  // namespace vbox

// Attaching the appliance's VM to a host-only network that holds its address (VirtualBox 7+).
#include "vbox/hostonly.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/log.h"
#include "utils/process.h"
#include "vbox/import.h"

namespace vbox {

namespace {

constexpr const char* kReadContext = "failed to read the virtual machine's network settings";
constexpr const char* kLeftAlone = "the virtual machine's network adapters are left as they are";

// A network adapter of the VM that is attached host-only: the classic way ("hostonly") or
// to a host-only network ("hostonlynetwork", with the network's name).
struct Adapter {
  int slot = 0;
  std::string kind;
  std::string network;
};

// A host-only network as `list hostonlynets` shows it.
struct Network {
  std::string name;
  std::string mask;
  std::string lower_ip;
};

utils::Result<std::string> RunVBoxManage(const Settings& settings, std::vector<std::string> args) {
  return utils::CombinedOutput(utils::MakeCommand(getVBoxManagePath(settings), std::move(args)));
}

std::string_view TrimSpaces(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The lines of a tool's output, without their line ends.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// The decimal number that text is, when it is nothing but digits.
std::optional<int> Number(std::string_view text) {
  int value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The major version in what `VBoxManage --version` prints, such as "7.1.6r167084" (also
// with a suffix like "_BETA1" before the "r"): the number before the first dot of its last
// line.
std::optional<int> MajorVersion(std::string_view output) {
  output = TrimSpaces(output);
  if (const size_t newline = output.rfind('\n'); newline != std::string_view::npos) {
    output.remove_prefix(newline + 1);
  }
  const size_t dot = output.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return Number(output.substr(0, dot));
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

// The UUID on the `list vms` line of the VM named exactly name: `"<name>" {<uuid>}`.
std::optional<std::string> VmUuid(std::string_view list, const char* name) {
  const std::string prefix = utils::Sprintf("\"%s\" {", name);
  for (std::string_view line : Lines(list)) {
    if (line.size() > prefix.size() + 1 && line.starts_with(prefix) && line.ends_with('}')) {
      return std::string(line.substr(prefix.size(), line.size() - prefix.size() - 1));
    }
  }
  return std::nullopt;
}

// The value of a `key="value"` line, without its quotes and with its backslash escapes
// undone; nullopt unless the value is quoted.
std::optional<std::string> QuotedValue(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string value;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    value += quoted[i];
  }
  return value;
}

// The VM's host-only adapters, from `showvminfo --machinereadable`: the lines
// nicN="hostonly", and nicN="hostonlynetwork" with hostonly-networkN="<name>".
std::vector<Adapter> HostOnlyAdapters(std::string_view info) {
  constexpr std::string_view kNic = "nic";
  constexpr std::string_view kNetwork = "hostonly-network";
  std::map<int, Adapter> slots;
  for (std::string_view line : Lines(info)) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::optional<std::string> value = QuotedValue(line.substr(eq + 1));
    if (!value) continue;
    if (key.starts_with(kNic)) {
      if (std::optional<int> n = Number(key.substr(kNic.size()))) slots[*n].kind = *value;
    } else if (key.starts_with(kNetwork)) {
      if (std::optional<int> n = Number(key.substr(kNetwork.size()))) slots[*n].network = *value;
    }
  }
  std::vector<Adapter> host_only;
  for (auto& [slot, adapter] : slots) {
    if (adapter.kind == "hostonly" || adapter.kind == "hostonlynetwork") {
      adapter.slot = slot;
      host_only.push_back(adapter);
    }
  }
  return host_only;
}

// The networks in `list hostonlynets`: blocks of "Key: value" lines between blank lines.
std::vector<Network> Networks(std::string_view list) {
  std::vector<Network> networks;
  bool in_block = false;
  for (std::string_view line : Lines(list)) {
    if (TrimSpaces(line).empty()) {
      in_block = false;
      continue;
    }
    if (!in_block) networks.emplace_back();
    in_block = true;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string value(TrimSpaces(line.substr(colon + 1)));
    if (key == "Name") {
      networks.back().name = value;
    } else if (key == "NetworkMask") {
      networks.back().mask = value;
    } else if (key == "LowerIP") {
      networks.back().lower_ip = value;
    }
  }
  return networks;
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

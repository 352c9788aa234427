// Reading what VBoxManage prints: pure functions of the tool's output text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vbox {

// A network adapter of a VM that is attached host-only: the classic way ("hostonly") or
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

// The text without the spaces, tabs and line ends around it.
std::string_view TrimSpaces(std::string_view text);

// The major version in what `VBoxManage --version` prints, such as "7.1.6r167084" (also
// with a suffix like "_BETA1" before the "r"): the number before the first dot of its last
// line.
std::optional<int> MajorVersion(std::string_view output);

// The UUID on the `list vms` line of the VM named exactly name: `"<name>" {<uuid>}`.
std::optional<std::string> VmUuid(std::string_view list, const char* name);

// The VM's host-only adapters, from `showvminfo --machinereadable`: the lines
// nicN="hostonly", and nicN="hostonlynetwork" with hostonly-networkN="<name>".
std::vector<Adapter> HostOnlyAdapters(std::string_view info);

// The networks in `list hostonlynets`: blocks of "Key: value" lines between blank lines.
std::vector<Network> Networks(std::string_view list);

}  // namespace vbox

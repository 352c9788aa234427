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
  bool enabled = true;  // false for "State: Disabled"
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

// The networks in `list hostonlynets`: a network starts at each "Name:" line and takes the
// "Key: value" lines after it, up to the next "Name:" line. Blank lines separate nothing:
// the tool prints one inside each network, after its GUID.
std::vector<Network> Networks(std::string_view list);

// The value of the "Default machine folder:" line of `list systemproperties`: where
// VirtualBox makes the folder of a new or imported VM.
std::optional<std::string> DefaultMachineFolder(std::string_view properties);

// Follows the combined output of `VBoxManage import` as it arrives. The tool prints a run of
// percentages ("0%...10%..." up to "100%") while it reads the appliance, then the lines
// "Interpreting <path>..." and "OK.", then a second run while it imports; only the second
// run is the import's progress.
class ImportProgress {
 public:
  // Takes the next piece of output; returns the import's percentage when this piece
  // changed it.
  std::optional<int> Take(std::string_view piece);

 private:
  std::string line_;  // the line so far
  bool past_ok_ = false;
  int percent_ = -1;
};

}  // namespace vbox

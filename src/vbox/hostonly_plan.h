// What the host-only step changes, decided from what VBoxManage showed: a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vbox/vboxmanage_output.h"

namespace vbox {

// The changes that put every host-only adapter of the VM on an enabled host-only network
// that holds the VM's address, in the order they are made.
struct HostOnlyPlan {
  std::string create;               // a network to create for the address's subnet, or ""
  std::string subnet;               // that network's subnet address, such as "192.168.56.0"
  std::string lower_ip;             // its lower address, which the Mac takes: "192.168.56.1"
  std::string upper_ip;             // and its upper one: "192.168.56.254"
  std::vector<std::string> enable;  // disabled networks to enable
  std::string network;              // the network that the adapters in slots are switched to
  std::vector<int> slots;           // the adapters to switch; none when nothing is to switch

  bool Empty() const { return create.empty() && enable.empty() && slots.empty(); }
};

// Decides the plan for the VM's host-only adapters and the host's host-only networks, for the
// VM's address (host byte order). An adapter attached the classic way, or to a network that
// is missing or does not hold the address, is switched to the first network that holds it,
// preferring an enabled one; when none does, to a network created for the address's subnet
// (mask HostOnlyNetmask) under a free name. A disabled network that the adapters are on, or
// are switched to, is enabled. A new network spans the subnet's host addresses, as
// VirtualBox's own default one does (Main/xml/Settings.cpp: 192.168.56.1 to .199): the
// Mac takes the lower address (Main/idl/VirtualBox.xidl, IHostOnlyNetwork), the first host
// address, or the second when the VM's address is the first; the upper is the last.
HostOnlyPlan PlanHostOnly(const std::vector<Adapter>& adapters,
                          const std::vector<Network>& networks, std::uint32_t address);

// A dotted IPv4 address as a number in host byte order.
std::optional<std::uint32_t> ParseIPv4(const std::string& text);

}  // namespace vbox

// What the host-only step changes, decided from what VBoxManage showed: a pure function.
#include "vbox/hostonly_plan.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>

#include "settings.h"
#include "utils/error.h"

namespace vbox {

namespace {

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

// The first network that holds the address, an enabled one if there is one; null for none.
const Network* Holding(const std::vector<Network>& networks, std::uint32_t address) {
  const Network* disabled = nullptr;
  for (const Network& network : networks) {
    if (!Holds(network, address)) continue;
    if (network.enabled) return &network;
    if (disabled == nullptr) disabled = &network;
  }
  return disabled;
}

void EnableOnce(HostOnlyPlan& plan, const Network& network) {
  if (!network.enabled &&
      std::find(plan.enable.begin(), plan.enable.end(), network.name) == plan.enable.end()) {
    plan.enable.push_back(network.name);
  }
}

}  // namespace

HostOnlyPlan PlanHostOnly(const std::vector<Adapter>& adapters,
                          const std::vector<Network>& networks, std::uint32_t address) {
  HostOnlyPlan plan;
  for (const Adapter& adapter : adapters) {
    const Network* network = Find(networks, adapter.network);
    if (adapter.kind == "hostonly" || network == nullptr || !Holds(*network, address)) {
      plan.slots.push_back(adapter.slot);
    } else {
      EnableOnce(plan, *network);
    }
  }
  if (plan.slots.empty()) return plan;

  if (const Network* target = Holding(networks, address)) {
    plan.network = target->name;
    EnableOnce(plan, *target);
  } else {
    const std::uint32_t mask = *ParseIPv4(HostOnlyNetmask);
    const std::uint32_t subnet = address & mask;
    const std::uint32_t first = subnet + 1;
    plan.create = plan.network = FreeName(networks);
    plan.subnet = FormatIPv4(subnet);
    plan.lower_ip = FormatIPv4(address == first ? first + 1 : first);
    plan.upper_ip = FormatIPv4((subnet | ~mask) - 1);
  }
  return plan;
}

std::optional<std::uint32_t> ParseIPv4(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

}  // namespace vbox

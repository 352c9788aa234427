// Attaching the appliance's VM to a host-only network that holds its address (VirtualBox 7+).
#pragma once

#include <string>

#include "settings.h"
#include "utils/error.h"

namespace vbox {

// On VirtualBox 7 and later, where the classic host-only adapters are gone, puts the VM's
// host-only adapters on the best host-only network for ip as PlanHostOnly decides: it
// creates one whose DHCP range keeps ip out when there is none on ip's subnet, narrows one of
// our own that spans the subnet, enables a network used that is not shown as enabled, and
// switches the adapters that are classic or on a worse network. A network used whose DHCP
// range holds ip is warned of; one whose lower address is ip, when it is the only one on the
// subnet, is the error. It reads values, not the tool's translated labels (see
// vbox/vboxmanage_output.h). Does nothing on older VirtualBox. Where it cannot decide
// (version unreadable, ip not an IPv4 address, no VM listed by its exact name) or the VM stays
// locked through Settings::VmLockedRetries more tries (running, or held by another program),
// it logs a warning and changes nothing more; a failing VBoxManage call is the error.
utils::Error AttachHostOnlyNetwork(const Settings& settings, const std::string& ip);

}  // namespace vbox

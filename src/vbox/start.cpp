// The launch stage: asks the system to open the VirtualBox application.
#include "vbox/start.h"

#include "utils/log.h"
#include "utils/process.h"

namespace vbox {

utils::Error StartVirtualBox() {
  const utils::Command open = utils::MakeCommand("open", {"-a", "VirtualBox"});
  utils::Log("[INFO] Starting VirtualBox UI...");
  if (utils::Error error = utils::Start(open)) {
    return error.Wrap("failed to launch VirtualBox");
  }
  return {};
}

}  // namespace vbox

// The appliance import stage, and the start-up lines naming the architecture and VM.
#include "vbox/import.h"

#include "settings.h"
#include "utils/log.h"

namespace vbox {

void logArchitectureAndVmName() {
  utils::Logf("[INFO] Detected architecture: %s", Architecture);
  utils::Logf("[INFO] Selected VM name: %s", VmName);
}

}  // namespace vbox

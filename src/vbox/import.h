// The appliance import stage, and the start-up lines naming the architecture and VM.
#pragma once

namespace vbox {

// Logs the architecture the installer is built for and the VM name it will import.
void logArchitectureAndVmName();

}  // namespace vbox

// The appliance import stage, and the start-up lines naming the architecture and VM.
#pragma once

#include <string>

#include "settings.h"
#include "utils/error.h"

namespace vbox {

// Logs the architecture the installer is built for and the VM name it will import.
void logArchitectureAndVmName();

// Makes sure the appliance's VM is registered in VirtualBox, fetching the appliance image
// when it is not, checking it against its manifest (a damaged one is removed), setting aside
// a settings file an interrupted import left (see SetAsideLeftover) and importing it, and
// that its host-only adapters reach ip (see AttachHostOnlyNetwork); no error when the VM was
// already registered or is now. An import that exits 0 without registering the VM (one
// whose licence was not accepted) fails the stage with the tool's output.
utils::Error ImportVBoxOva(const Settings& settings, const std::string& ip);

// Whether VirtualBox lists a VM whose name contains VmName (case matters).
utils::Result<bool> IfVBoxOvaImported(const Settings& settings);

// The local appliance file, fetching it first when it is not there yet.
utils::Result<std::string> downloadOvaFile(const Settings& settings);

// The absolute path VBoxManage is run by.
std::string getVBoxManagePath(const Settings& settings);

}  // namespace vbox

// The launch stage: asks the system to open the VirtualBox application.
#pragma once

#include "utils/error.h"

namespace vbox {

// Starts "open -a VirtualBox" with all streams on the null device and does not wait for it;
// only a failure to start it is an error.
utils::Error StartVirtualBox();

}  // namespace vbox

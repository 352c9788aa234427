// Whether this Mac's processor can run the appliance, an x86-64 virtual machine.
#pragma once

#include <optional>

#include "settings.h"
#include "utils/error.h"

namespace utils {

// What the system tells about the processor; empty where a value cannot be read.
struct ProcessorReport {
  // This process runs translated from x86-64 (Rosetta).
  std::optional<bool> translated;
  // The processor is an arm64 one.
  std::optional<bool> arm64;
};

// Asks the system; on a Mac, sysctl.proc_translated and hw.optional.arm64.
ProcessorReport ReadProcessorReport();

// Apple silicon when either value says so. A value that cannot be read is taken as an
// Intel Mac's: older systems know neither name.
bool IsAppleSilicon(const ProcessorReport& report);

// The start-up check, before anything is changed: an error on an Apple-silicon Mac. The
// settings may state the answer; otherwise the system is asked.
Error CheckProcessor(const Settings& settings);

// Whether the processor offers the hardware virtualization that VirtualBox needs: on a Mac,
// kern.hv_support (the Hypervisor framework, through which VirtualBox 7 runs its machines
// on an Intel Mac, can be used). Empty when it cannot be read.
std::optional<bool> ReadHypervisorSupport();

// The start-up check, before anything is changed: an error when support says the Mac has no
// hardware virtualization; none, and nothing logged, when it could not be read.
Error CheckVirtualization(std::optional<bool> support);

// The same with the answer the settings state, or else the system's.
Error CheckVirtualization(const Settings& settings);

}  // namespace utils

// Whether this Mac's processor can run the appliance, an x86-64 virtual machine.
#include "utils/processor.h"

namespace utils {

bool IsAppleSilicon(const ProcessorReport& report) {
  return report.translated.value_or(false) || report.arm64.value_or(false);
}

Error CheckProcessor(const Settings& settings) {
  const bool apple_silicon = settings.AppleSilicon.has_value()
                                 ? *settings.AppleSilicon
                                 : IsAppleSilicon(ReadProcessorReport());
  if (!apple_silicon) return {};
  return Error(
      "this Mac has an Apple-silicon processor, but the Nebrix appliance runs on Intel Macs "
      "only; nothing was changed");
}

Error CheckVirtualization(std::optional<bool> support) {
  // Every Intel Mac on macOS 12 and later knows kern.hv_support; a value that cannot be read
  // is taken as a Mac that has it, as the processor check takes an unknown name.
  if (support.value_or(true)) return {};
  return Error(
      "this Mac cannot run virtual machines: its hardware virtualization is not available "
      "(kern.hv_support is 0); on a Mac that is itself a virtual machine, turn on nested "
      "virtualization for it in its host; nothing was changed");
}

Error CheckVirtualization(const Settings& settings) {
  return CheckVirtualization(settings.HypervisorSupport.has_value() ? settings.HypervisorSupport
                                                                    : ReadHypervisorSupport());
}

}  // namespace utils

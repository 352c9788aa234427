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

}  // namespace utils

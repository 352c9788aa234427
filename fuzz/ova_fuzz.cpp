// Fuzz target for the appliance image check: the tar reader, the manifest parser and the
// reads again of files digested in the wrong kind, on any bytes. The checksum of every block that
// looks like a ustar header is set right first, so that the fuzzer gets past it to the fields
// behind it; the outcome must not depend on how the bytes are cut into pieces.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "vbox/ova.h"

namespace {

constexpr std::size_t kBlock = 512;

void FixChecksums(std::string& archive) {
  for (std::size_t at = 0; at + kBlock <= archive.size(); at += kBlock) {
    char* h = archive.data() + at;
    if (std::memcmp(h + 257, "ustar", 5) != 0) continue;
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(h[i]);
    char field[9];
    std::snprintf(field, sizeof field, "%06o", sum & 0777777);
    std::memcpy(h + 148, field, 7);
  }
}

struct Outcome {
  vbox::OvaCheck check;
  std::uint64_t reread = 0;
};

Outcome Check(const std::string& archive, std::size_t piece) {
  vbox::OvaReader reader("nebrix-amd64.ova");
  for (std::size_t at = 0; at < archive.size(); at += piece) {
    if (!reader.Feed(archive.data() + at, std::min(piece, archive.size() - at))) break;
  }
  Outcome outcome;
  outcome.reread = reader.RereadBytes();
  std::uint64_t read = 0;
  utils::Result<vbox::OvaCheck> check =
      reader.Finish([&](std::uint64_t offset, char* into, std::size_t size) {
        // Only whole files of the archive are read again.
        if (offset > archive.size() || size > archive.size() - offset) __builtin_trap();
        archive.copy(into, size, offset);
        read += size;
        return utils::Error();
      });
  if (check.error) __builtin_trap();  // digests and reads never fail here
  if (read > outcome.reread) __builtin_trap();
  outcome.check = check.value;
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t piece = in.ConsumeIntegralInRange<std::size_t>(1, 3 * kBlock);
  std::string archive = in.ConsumeRemainingBytesAsString();
  FixChecksums(archive);

  const Outcome whole = Check(archive, std::max<std::size_t>(archive.size(), 1));
  const Outcome pieces = Check(archive, piece);
  if (whole.check.damage != pieces.check.damage ||
      whole.check.unchecked != pieces.check.unchecked || whole.check.files != pieces.check.files ||
      whole.reread != pieces.reread) {
    __builtin_trap();
  }
  // Only a whole archive that could be checked has files that match.
  if ((!whole.check.damage.empty() || !whole.check.unchecked.empty()) && whole.check.files != 0) {
    __builtin_trap();
  }
  return 0;
}

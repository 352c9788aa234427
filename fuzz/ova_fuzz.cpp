// Fuzz target for the appliance image check: the tar reader and the manifest parser on any
// bytes. The checksum of every block that looks like a ustar header is set right first, so
// that the fuzzer gets past it to the fields behind it; the outcome must not depend on how
// the bytes are cut into pieces.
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

vbox::OvaCheck Check(const std::string& archive, std::size_t piece) {
  vbox::OvaReader reader;
  for (std::size_t at = 0; at < archive.size(); at += piece) {
    if (!reader.Feed(archive.data() + at, std::min(piece, archive.size() - at))) break;
  }
  utils::Result<vbox::OvaCheck> check = reader.Finish();
  if (check.error) __builtin_trap();  // digests never fail here
  return check.value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t piece = in.ConsumeIntegralInRange<std::size_t>(1, 3 * kBlock);
  std::string archive = in.ConsumeRemainingBytesAsString();
  FixChecksums(archive);

  const vbox::OvaCheck whole = Check(archive, std::max<std::size_t>(archive.size(), 1));
  const vbox::OvaCheck pieces = Check(archive, piece);
  if (whole.damage != pieces.damage || whole.files != pieces.files ||
      whole.has_manifest != pieces.has_manifest) {
    __builtin_trap();
  }
  // A damaged archive matches nothing; a whole one without a manifest lists nothing.
  if (!whole.damage.empty() && whole.files != 0) __builtin_trap();
  if (whole.damage.empty() && !whole.has_manifest && whole.files != 0) __builtin_trap();
  return 0;
}

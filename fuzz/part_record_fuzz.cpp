// Fuzz target for the record kept beside a partial download: what the parser accepts is a
// whole, ordered record that writes back to itself, and where a download would resume from
// it, and how much it says is held, stay within the file.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/parts/part_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto part_size = in.ConsumeIntegral<std::int64_t>();
  const bool same_url = in.ConsumeBool();
  const std::string text = in.ConsumeRemainingBytesAsString();

  const utils::Result<net::PartRecord> parsed = net::ParsePartRecord(text);
  if (parsed.error) return 0;
  const net::PartRecord& record = parsed.value;
  if (record.length < -1) __builtin_trap();

  // Held ranges are non-empty, in file order, apart, and within the file.
  std::int64_t held_total = 0;
  if (record.held) {
    std::int64_t after = -1;  // the end of the range before, and one byte of gap
    for (const net::Span& span : *record.held) {
      if (span.first < 0 || span.end <= span.first || span.first <= after) __builtin_trap();
      if (span.end > record.length) __builtin_trap();
      after = span.end;
      held_total += span.size();
    }
  }

  // Written back, it reads as the same record.
  const utils::Result<net::PartRecord> again = net::ParsePartRecord(net::FormatPartRecord(record));
  if (again.error) __builtin_trap();
  const net::PartRecord& back = again.value;
  if (back.url != record.url || back.validator != record.validator ||
      back.length != record.length || back.held != record.held || back.dated != record.dated) {
    __builtin_trap();
  }

  const std::string url = same_url ? record.url : record.url + "/other";
  const std::int64_t from = net::ResumeOffset(record, url, part_size);
  if (from != -1) {
    // A resume asks a byte of the file that is not held, of the file the record names.
    if (!same_url || record.validator.empty() || from < 0 ||
        (record.length >= 0 && from >= record.length) || (record.length < 0 && record.held)) {
      __builtin_trap();
    }
    if (record.held) {
      for (const net::Span& span : *record.held) {
        if (from >= span.first && from < span.end) __builtin_trap();
      }
      if (part_size < record.held->back().end) __builtin_trap();
    } else if (from != part_size) {
      __builtin_trap();
    }
  }

  const std::int64_t held = net::HeldBytes(record, part_size);
  if (held != (record.held ? held_total : part_size)) __builtin_trap();
  // A file of unknown length (-1) can only have an empty list of held ranges.
  if (record.held && held > std::max<std::int64_t>(record.length, 0)) __builtin_trap();
  return 0;
}

// Fuzz target for what a download makes of an answer to a range: a Content-Range value read
// back names bytes in order; a range answer taken as the continuation of a file, or as a
// part of it, starts where asked and ends within the file and the part; and a Content-Range
// written in the usual form reads back as written.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/decide.h"
#include "net/http/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto first = in.ConsumeIntegralInRange<std::int64_t>(0, std::int64_t{1} << 40);
  const auto length = in.ConsumeIntegralInRange<std::int64_t>(-1, std::int64_t{1} << 41);
  const auto part_end =
      in.ConsumeIntegralInRange<std::int64_t>(first + 1, (std::int64_t{1} << 41) + 1);
  net::ResponseHead head;
  net::ReadHeaderLine(in.ConsumeBool() ? "HTTP/1.1 206 Partial Content" : "HTTP/2 200", &head);
  while (in.remaining_bytes() > 0) {
    net::ReadHeaderLine(in.ConsumeRandomLengthString(200), &head);
  }

  if (const auto range = net::ReadContentRange(head.content_range)) {
    if (range->first < 0 || range->last < range->first || range->total < -1) __builtin_trap();
    const std::string again = "bytes " + std::to_string(range->first) + "-" +
                              std::to_string(range->last) + "/" +
                              (range->total < 0 ? "*" : std::to_string(range->total));
    const auto back = net::ReadContentRange(again);
    if (!back || back->first != range->first || back->last != range->last ||
        back->total != range->total) {
      __builtin_trap();
    }
  }

  // The bytes an answer carries begin where asked, and stay within the file when its length
  // is known, or within the length the answer names.
  const std::int64_t end = net::PartEnd(head, first, length);
  if (end != -1) {
    if (head.code != 206 || end <= first) __builtin_trap();
    if (length >= 0 && end > length) __builtin_trap();
    if (length < 0 && net::ReadContentRange(head.content_range)->total < end) __builtin_trap();
  }

  // A part is written only up to the end asked, never past it.
  if (length > 0) {
    const net::PartRecord record{"u", head.etag, length, std::nullopt, false};
    const net::Span asked{first, part_end};
    if (net::DecidePartAnswer(head, record, asked) == net::PartAnswer::kBody &&
        (end == -1 || end > asked.end)) {
      __builtin_trap();
    }
  }
  return 0;
}

// Fuzz target for the hosts-file check: the streamed answer against a plain split, trim and
// compare of the same text, for entries that are often copies of its lines.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/whitespace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string text = in.ConsumeRandomLengthString();

  // Cut the text into lines the plain way.
  std::vector<std::string> lines;
  size_t longest = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    longest = std::max(longest, line.size());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }

  // Up to five entries: a line of the text with some white space around it, or anything.
  static const char* const kPads[] = {"", " ", "\t", "\r", "\n", "\xC2\xA0", "\xE3\x80\x80"};
  std::vector<std::string> entries;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 5); n > 0; --n) {
    if (!lines.empty() && in.ConsumeBool()) {
      std::string entry = in.PickValueInArray(kPads);
      entry += lines[in.ConsumeIntegralInRange<size_t>(0, lines.size() - 1)];
      entry += in.PickValueInArray(kPads);
      entries.push_back(std::move(entry));
    } else {
      entries.push_back(in.ConsumeRandomLengthString(80));
    }
  }

  utils::Result<host::HostsCheck> check = host::ReadHostsLines(text, entries);
  // Only an over-long line fails a read from memory, and it always does.
  if (static_cast<bool>(check.error) != (longest > 65535)) __builtin_trap();
  if (check.error) return 0;

  std::vector<std::string> missing;
  for (const std::string& entry : entries) {
    const std::string_view wanted = host::TrimWhiteSpace(entry);
    // The trim keeps a piece of its input and is idempotent.
    if (wanted.size() > entry.size() || host::TrimWhiteSpace(wanted) != wanted) __builtin_trap();
    const bool present =
        !wanted.empty() && std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
          return host::TrimWhiteSpace(line) == wanted;
        });
    if (!present) missing.push_back(entry);
  }
  if (host::filterNewEntries(check.value, entries) != missing) __builtin_trap();
  const bool unterminated = !text.empty() && text.back() != '\n';
  if (check.value.ends_without_newline != unterminated) __builtin_trap();
  return 0;
}

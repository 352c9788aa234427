// Fuzz target for the hosts-file reader, the white space trim and the entry filter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/whitespace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  utils::Result<host::HostsLines> read = host::ReadHostsLines(text);

  // Cut the same text into lines the plain way, to check the reader against.
  std::vector<std::string> lines;
  size_t longest = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    longest = std::max(longest, line.size());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }

  if (read.error) {
    // Only an over-long line may fail a read from memory.
    if (longest <= 65535) __builtin_trap();
    return 0;
  }
  for (const std::string& line : lines) {
    const std::string_view trimmed = host::TrimWhiteSpace(line);
    // The trim keeps a piece of its input and is idempotent.
    if (trimmed.size() > line.size() || host::TrimWhiteSpace(trimmed) != trimmed) __builtin_trap();
    // Every line of the file counts as present when it is offered as an entry.
    if (!trimmed.empty() && !host::filterNewEntries(read.value.lines, {line}).empty()) {
      __builtin_trap();
    }
  }
  const bool unterminated = !text.empty() && text.back() != '\n';
  if (read.value.ends_without_newline != unterminated) __builtin_trap();
  return 0;
}

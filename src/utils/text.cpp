// Small text helpers shared by the subsystems.
#include "utils/text.h"

#include <charconv>

namespace utils {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool TakeNumber(std::string_view* text, std::int64_t* value) {
  std::int64_t got = 0;
  const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), got);
  if (ec != std::errc() || ptr == text->data() || got < 0) {
    return false;
  }
  *value = got;
  text->remove_prefix(static_cast<std::size_t>(ptr - text->data()));
  return true;
}

std::string_view TrimHeaderText(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace utils

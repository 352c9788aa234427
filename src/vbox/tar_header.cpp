// The fields of a tar header and the records of a pax extended header.
#include "vbox/tar_header.h"

#include <cstring>

namespace vbox {

namespace {

// A decimal number as pax records write it.
bool ParseDecimal(std::string_view text, std::uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > kTarMaxSize) return false;
  *value = n;
  return true;
}

}  // namespace

bool ParseTarNumber(const char* field, std::size_t width, std::uint64_t* value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(field);
  std::uint64_t n = 0;
  if ((bytes[0] & 0x80) != 0) {
    if (bytes[0] != 0x80) return false;  // negative, or too large
    for (std::size_t i = 1; i < width; ++i) {
      if (n > (kTarMaxSize >> 8)) return false;
      n = (n << 8) | bytes[i];
    }
  } else {
    std::size_t i = 0;
    while (i < width && bytes[i] == ' ') ++i;
    const std::size_t first = i;
    for (; i < width && bytes[i] >= '0' && bytes[i] <= '7'; ++i) n = n * 8 + (bytes[i] - '0');
    if (i == first) return false;
    for (; i < width; ++i) {
      if (bytes[i] != ' ' && bytes[i] != '\0') return false;
    }
  }
  if (n > kTarMaxSize) return false;
  *value = n;
  return true;
}

bool IsTarHeader(const std::array<char, kTarBlock>& h) {
  if (std::memcmp(h.data() + 257, "ustar", 5) != 0 || (h[262] != '\0' && h[262] != ' ')) {
    return false;
  }
  std::uint64_t stored = 0;
  if (!ParseTarNumber(h.data() + 148, 8, &stored)) return false;
  std::int64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kTarBlock; ++i) {
    const char c = i >= 148 && i < 156 ? ' ' : h[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return static_cast<std::int64_t>(stored) == unsigned_sum ||
         static_cast<std::int64_t>(stored) == signed_sum;
}

std::string TarHeaderName(const std::array<char, kTarBlock>& h) {
  std::string name(h.data(), strnlen(h.data(), 100));
  if (h[262] == '\0' && h[345] != '\0') {
    name = std::string(h.data() + 345, strnlen(h.data() + 345, 155)) + "/" + name;
  }
  return name;
}

bool ParsePax(std::string_view text, std::optional<std::string>* path,
              std::optional<std::uint64_t>* size) {
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    std::uint64_t length = 0;
    if (space == std::string_view::npos || !ParseDecimal(text.substr(0, space), &length) ||
        length <= space + 1 || length > text.size() || text[length - 1] != '\n') {
      return false;
    }
    const std::string_view record = text.substr(space + 1, length - space - 2);
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "path") {
      *path = std::string(value);
    } else if (key == "size") {
      std::uint64_t n = 0;
      if (!ParseDecimal(value, &n)) return false;
      *size = n;
    }
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace vbox

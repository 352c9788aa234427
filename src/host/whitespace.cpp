// Trimming of Unicode white space from both ends of UTF-8 text.
#include "host/whitespace.h"

#include <array>
#include <cstddef>

namespace host {

namespace {

// Every code point with the Unicode White_Space property.
constexpr char32_t kWhiteSpace[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// A code point's UTF-8 form; every white space character fits in three bytes.
struct Encoded {
  std::array<unsigned char, 3> bytes{};
  std::size_t size = 0;

  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
};

constexpr Encoded Encode(char32_t c) {
  Encoded e;
  if (c < 0x80) {
    e.bytes = {static_cast<unsigned char>(c), 0, 0};
    e.size = 1;
  } else if (c < 0x800) {
    e.bytes = {static_cast<unsigned char>(0xC0 | (c >> 6)),
               static_cast<unsigned char>(0x80 | (c & 0x3F)), 0};
    e.size = 2;
  } else {
    e.bytes = {static_cast<unsigned char>(0xE0 | (c >> 12)),
               static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)),
               static_cast<unsigned char>(0x80 | (c & 0x3F))};
    e.size = 3;
  }
  return e;
}

constexpr std::size_t kCount = std::size(kWhiteSpace);

constexpr std::array<Encoded, kCount> kEncoded = [] {
  std::array<Encoded, kCount> table{};
  for (std::size_t i = 0; i < kCount; ++i) {
    table[i] = Encode(kWhiteSpace[i]);
  }
  return table;
}();

// Bytes that can begin, and bytes that can end, a white space character: most text starts
// and ends with a byte that can do neither, and is settled with one look-up.
struct Edges {
  std::array<bool, 256> first{};
  std::array<bool, 256> last{};
};

constexpr Edges kEdges = [] {
  Edges edges;
  for (const Encoded& e : kEncoded) {
    edges.first[e.bytes[0]] = true;
    edges.last[e.bytes[e.size - 1]] = true;
  }
  return edges;
}();

unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

}  // namespace

std::string_view TrimWhiteSpaceAtEdges(std::string_view text) {
  // A UTF-8 lead byte is never a continuation byte, so an encoded white space character at
  // either end is always decoded as that character, whatever bytes stand next to it.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    if (!kEdges.first[Byte(text.front())]) {
      break;
    }
    for (const Encoded& e : kEncoded) {
      if (text.starts_with(e.view())) {
        text.remove_prefix(e.size);
        trimmed = true;
        break;
      }
    }
  }
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    if (!kEdges.last[Byte(text.back())]) {
      break;
    }
    for (const Encoded& e : kEncoded) {
      if (text.ends_with(e.view())) {
        text.remove_suffix(e.size);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace host

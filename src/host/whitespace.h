// Trimming of Unicode white space from both ends of UTF-8 text.
#pragma once

#include <string_view>

namespace host {

// The trim of text that begins or ends with a byte that may be part of white space.
std::string_view TrimWhiteSpaceAtEdges(std::string_view text);

// Returns text without the characters of the Unicode White_Space property at its start and
// end. The text is decoded as UTF-8; a byte that is not part of valid UTF-8 is not white
// space, so it stops the trimming like any other character.
inline std::string_view TrimWhiteSpace(std::string_view text) {
  // A printable ASCII character other than the space is no part of any white space
  // character. Most hosts-file lines begin and end with one, and are settled here.
  const auto plain = [](char c) { return c > ' ' && c < '\x7F'; };
  if (!text.empty() && plain(text.front()) && plain(text.back())) {
    return text;
  }
  return TrimWhiteSpaceAtEdges(text);
}

}  // namespace host

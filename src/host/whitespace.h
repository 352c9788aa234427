// Trimming of Unicode white space from both ends of UTF-8 text.
#pragma once

#include <string_view>

namespace host {

// Returns text without the characters of the Unicode White_Space property at its start and
// end. The text is decoded as UTF-8; a byte that is not part of valid UTF-8 is not white
// space, so it stops the trimming like any other character.
std::string_view TrimWhiteSpace(std::string_view text);

}  // namespace host

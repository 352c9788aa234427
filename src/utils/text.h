// Small text helpers shared by the subsystems.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// Bytes in one MB as sizes are shown to the user.
inline constexpr double BytesPerMB = 1048576.0;

// The text with ASCII letters in lower case; other bytes are kept.
std::string Lower(std::string_view text);

}  // namespace utils

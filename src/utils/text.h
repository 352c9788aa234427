// Small text helpers shared by the subsystems.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// Bytes in one MB as sizes are shown to the user.
inline constexpr double BytesPerMB = 1048576.0;

// The text with ASCII letters in lower case; other bytes are kept.
std::string Lower(std::string_view text);

// Reads a whole decimal number of at least one digit from the start of text and drops it
// from text; false, with text unchanged, when none is there or it does not fit.
bool TakeNumber(std::string_view* text, std::int64_t* value);

// The text without spaces and tabs at either end, nor a line end (CR, LF) at its end: a
// header line or value as HTTP sends it.
std::string_view TrimHeaderText(std::string_view text);

}  // namespace utils

// The fields of a tar header and the records of a pax extended header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vbox {

inline constexpr std::size_t kTarBlock = 512;
// Larger sizes are refused, so that no sum of offsets can overflow.
inline constexpr std::uint64_t kTarMaxSize = std::uint64_t{1} << 62;

// A numeric header field: octal digits after optional spaces, ended by a space or NUL, or
// base-256 (the first byte's high bit set) as GNU tar writes sizes of 8 GiB and more.
bool ParseTarNumber(const char* field, std::size_t width, std::uint64_t* value);

// A ustar header (POSIX "ustar\0" or GNU "ustar ") whose checksum matches; the checksum is
// the sum of its bytes with the checksum field taken as spaces, as unsigned or signed bytes.
bool IsTarHeader(const std::array<char, kTarBlock>& h);

// The name a header holds: the prefix field (POSIX headers only; GNU ones keep other data
// there), a slash, and the name field.
std::string TarHeaderName(const std::array<char, kTarBlock>& h);

// Reads the records of a pax extended header, "<length> <key>=<value>\n" each, keeping the
// path and size it gives. False when a record is malformed.
bool ParsePax(std::string_view text, std::optional<std::string>* path,
              std::optional<std::uint64_t>* size);

}  // namespace vbox

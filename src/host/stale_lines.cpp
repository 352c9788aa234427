// Lines of the hosts file that map one of the appliance's names to another address.
#include "host/stale_lines.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "host/whitespace.h"

namespace host {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The fields of text up to a "#", split at spaces and tabs: the address, then the names.
// hosts(5) of BSD and macOS: "Items are separated by any number of blanks and/or tab
// characters. A '#' indicates the beginning of a comment; characters up to the end of the
// line are not interpreted by routines which search the file."
std::vector<std::string_view> Fields(std::string_view text) {
  text = text.substr(0, text.find('#'));
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end;
  }
  return fields;
}

// An address as the resolver reads it from the first field of a hosts line.
struct Address {
  int family = AF_UNSPEC;
  std::array<unsigned char, 16> bytes{};
  std::string zone;  // the interface after an IPv6 address's "%", as written
  bool operator==(const Address&) const = default;
};

// The address in field, or none when the resolver takes the field for no address and the
// line for no mapping at all. macOS's Libinfo reads a hosts line's first field with
// inet_pton(3), AF_INET first, then AF_INET6, and skips the line when it is neither
// (lookup.subproj/file_module.c, _fsi_parse_host), as glibc does on Linux
// (nss/nss_files/files-hosts.c: "Illegal address: ignore line."). So a byte-order mark or a
// zero-width space before the address, a port after it or a host name in its place leaves the
// line out. An IPv6 address may still name its interface after a "%", as in the
// "fe80::1%lo0 localhost" line macOS's own hosts file long held: such a line keeps counting.
std::optional<Address> ReadAddress(std::string_view field) {
  // The resolver reads the line as a C string, which a NUL ends.
  if (field.find('\0') != std::string_view::npos) return std::nullopt;
  Address address;
  std::string text(field);
  if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (const std::size_t percent = text.find('%'); percent != std::string::npos) {
    address.zone = text.substr(percent + 1);
    text.resize(percent);
    if (address.zone.empty()) return std::nullopt;
  }
  if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

// Whether a line whose first field is field maps its names elsewhere than ip does: only when
// the field is an address, and another one than ip, however either is written ("FD00:0::5"
// is "fd00::5"). An ip that is no address has no address in common with any line.
bool MapsElsewhere(std::string_view field, std::string_view ip) {
  const std::optional<Address> address = ReadAddress(field);
  return address.has_value() && address != ReadAddress(ip);
}

// Sixteen bytes compared at once (GCC and Clang vector extensions: SSE2 on x86-64).
using Bytes = char __attribute__((vector_size(16)));

Bytes Load(const char* at) {
  Bytes bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  return bytes;
}

// Where needle first occurs in text, or the end of text when nowhere (text's start for an
// empty needle). Tests 64 places at a time for the needle's first, middle and last bytes,
// and compares the whole needle only where all three are in place. Three bytes far apart are
// rarely all in place even in a block list whose lines end much like the names do
// ("ad1.example.net" against ".example.com") or whose names mostly end in ".com", texts
// where memmem(3) keeps finding the needle's start or end and comparing on from there.
const char* Find(std::string_view text, std::string_view needle) {
  if (needle.empty()) return text.data();
  if (text.size() < needle.size()) return text.data() + text.size();
  const char* const p = text.data();
  const std::size_t middle = needle.size() / 2;
  const std::size_t last = needle.size() - 1;
  const std::size_t places = text.size() - last;  // where the needle would fit
  const Bytes first_bytes = Bytes{} + needle.front();
  const Bytes middle_bytes = Bytes{} + needle[middle];
  const Bytes last_bytes = Bytes{} + needle.back();
  const auto occurs_at = [&](std::size_t i) {
    return p[i] == needle.front() && std::memcmp(p + i, needle.data(), needle.size()) == 0;
  };
  constexpr std::size_t kStride = 4 * sizeof(Bytes);
  std::size_t i = 0;
  for (; i + kStride <= places; i += kStride) {
    Bytes maybe{};
    for (std::size_t k = i; k < i + kStride; k += sizeof(Bytes)) {
      maybe |= (Load(p + k) == first_bytes) & (Load(p + k + middle) == middle_bytes) &
               (Load(p + k + last) == last_bytes);
    }
    std::uint64_t halves[2];
    std::memcpy(halves, &maybe, sizeof halves);
    if ((halves[0] | halves[1]) == 0) continue;
    for (std::size_t k = i; k < i + kStride; ++k) {
      if (occurs_at(k)) return p + k;
    }
  }
  for (; i < places; ++i) {
    if (occurs_at(i)) return p + i;
  }
  return text.data() + text.size();
}

}  // namespace

StaleLineFinder::StaleLineFinder(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    // An entry whose address or name holds white space itself cannot be told apart here.
    const std::vector<std::string_view> fields = Fields(TrimWhiteSpace(entry));
    if (fields.size() == 2 && TrimWhiteSpace(entry).find('#') == std::string_view::npos) {
      names_.push_back({std::string(fields[1]), std::string(fields[0])});
    }
  }
  if (names_.empty()) return;
  common_ = names_.front().name;
  for (const Name& n : names_) {
    std::size_t same = 0;
    while (same < common_.size() && same < n.name.size() &&
           common_[common_.size() - 1 - same] == n.name[n.name.size() - 1 - same]) {
      ++same;
    }
    common_.erase(0, common_.size() - same);
  }
}

void StaleLineFinder::LookClosely(std::string_view line, std::size_t number, std::string_view ahead,
                                  std::size_t generation) {
  if (names_.empty()) return;
  // One search through the buffer passes over every line before the next occurrence.
  if (next_ == nullptr || generation != generation_ || next_ < line.data()) {
    next_ = Find(ahead, common_);
    generation_ = generation;
  }
  if (next_ >= line.data() + line.size()) return;
  const std::string_view trimmed = TrimWhiteSpace(line);
  const std::vector<std::string_view> fields = Fields(trimmed);
  if (fields.size() < 2) return;
  const bool stale = std::any_of(fields.begin() + 1, fields.end(), [&](std::string_view field) {
    return std::any_of(names_.begin(), names_.end(), [&](const Name& n) {
      return field == n.name && fields.front() != n.address &&
             MapsElsewhere(fields.front(), n.address);
    });
  });
  if (!stale) return;
  if (found_.first.size() < StaleLines::kKept) {
    found_.first.push_back({number, std::string(trimmed)});
  }
  ++found_.count;
}

std::string StaleLinesWarning(const std::string& hosts_path, const StaleLines& stale) {
  std::string text = "[WARN] " + hosts_path +
                     " already maps the appliance's names to another "
                     "address on ";
  for (std::size_t i = 0; i < stale.first.size(); ++i) {
    if (i > 0) text += i + 1 == stale.first.size() && stale.count == i + 1 ? " and " : ", ";
    text += "line " + std::to_string(stale.first[i].number) + " (" + stale.first[i].text + ")";
  }
  if (stale.count > stale.first.size()) {
    text += " and " + std::to_string(stale.count - stale.first.size()) + " more lines";
  }
  text +=
      ". macOS uses the first line that names a host, so those names may still lead to the "
      "old address: delete those lines, for example with: sudo nano " +
      hosts_path;
  return text;
}

}  // namespace host

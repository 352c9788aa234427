// Checking an appliance image against its manifest: the tar reader, the manifest and the read.
#include "vbox/ova.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/progress.h"
#include "settings.h"
#include "utils/io.h"
#include "utils/log.h"
#include "utils/text.h"

namespace vbox {

namespace {

constexpr std::size_t kBlock = 512;
// Larger sizes are refused, so that no sum of offsets can overflow.
constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 62;
constexpr utils::DigestKind kKinds[] = {utils::DigestKind::kSha1, utils::DigestKind::kSha256,
                                        utils::DigestKind::kSha512};

std::size_t Index(utils::DigestKind kind) { return static_cast<std::size_t>(kind); }

// Text from the archive as it may appear in a message: control bytes as "?", and at most
// 200 bytes of it.
std::string Shown(std::string_view text) {
  std::string shown(text.substr(0, 200));
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text.size() > 200 ? shown + "..." : shown;
}

// A numeric header field: octal digits after optional spaces, ended by a space or NUL, or
// base-256 (the first byte's high bit set) as GNU tar writes sizes of 8 GiB and more.
bool ParseNumber(const char* field, std::size_t width, std::uint64_t* value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(field);
  std::uint64_t n = 0;
  if ((bytes[0] & 0x80) != 0) {
    if (bytes[0] != 0x80) return false;  // negative, or too large
    for (std::size_t i = 1; i < width; ++i) {
      if (n > (kMaxSize >> 8)) return false;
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
  if (n > kMaxSize) return false;
  *value = n;
  return true;
}

// A decimal number as pax records write it.
bool ParseDecimal(std::string_view text, std::uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > kMaxSize) return false;
  *value = n;
  return true;
}

// A ustar header (POSIX "ustar\0" or GNU "ustar ") whose checksum matches; the checksum is
// the sum of its bytes with the checksum field taken as spaces, as unsigned or signed bytes.
bool IsHeader(const std::array<char, kBlock>& h) {
  if (std::memcmp(h.data() + 257, "ustar", 5) != 0 || (h[262] != '\0' && h[262] != ' ')) {
    return false;
  }
  std::uint64_t stored = 0;
  if (!ParseNumber(h.data() + 148, 8, &stored)) return false;
  std::int64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char c = i >= 148 && i < 156 ? ' ' : h[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return static_cast<std::int64_t>(stored) == unsigned_sum ||
         static_cast<std::int64_t>(stored) == signed_sum;
}

// The name a header holds: the prefix field (POSIX headers only; GNU ones keep other data
// there), a slash, and the name field.
std::string HeaderName(const std::array<char, kBlock>& h) {
  std::string name(h.data(), strnlen(h.data(), 100));
  if (h[262] == '\0' && h[345] != '\0') {
    name = std::string(h.data() + 345, strnlen(h.data() + 345, 155)) + "/" + name;
  }
  return name;
}

// Reads the records of a pax extended header, "<length> <key>=<value>\n" each, keeping the
// path and size it gives. False when a record is malformed.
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

// A member name as manifests write it: without a leading "./".
std::string Normal(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  return name;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One manifest line, "KIND(<name>)= <hex>" with white space allowed around "=": false when
// it is not one.
bool ParseManifestLine(std::string_view line, std::string* name, utils::DigestKind* kind,
                       std::string* hex) {
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) {
    return false;
  }
  const auto known = std::find_if(std::begin(kKinds), std::end(kKinds), [&](utils::DigestKind k) {
    return line.substr(0, open) == utils::DigestName(k);
  });
  if (known == std::end(kKinds)) return false;
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  if (rest.empty() || rest.front() != '=') return false;
  rest.remove_prefix(1);
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsSpace(rest.back())) rest.remove_suffix(1);
  if (rest.size() != 2 * utils::DigestSize(*known) ||
      !std::all_of(rest.begin(), rest.end(), IsHexDigit)) {
    return false;
  }
  *name = Normal(std::string(line.substr(open + 1, close - open - 1)));
  *kind = *known;
  *hex = utils::Lower(rest);
  return true;
}

}  // namespace

bool OvaReader::Feed(const char* data, std::size_t size) {
  while (size > 0 && damage_.empty() && !failure_) {
    std::size_t used = 0;
    switch (stage_) {
      case Stage::kHeader:
        used = std::min(size, kBlock - header_fill_);
        std::memcpy(header_.data() + header_fill_, data, used);
        header_fill_ += used;
        offset_ += used;
        if (header_fill_ == kBlock) {
          header_fill_ = 0;
          ReadHeader();
        }
        break;
      case Stage::kData:
        used = static_cast<std::size_t>(std::min<std::uint64_t>(size, data_left_));
        TakeData(data, used);
        data_left_ -= used;
        offset_ += used;
        if (data_left_ == 0) EndMember();
        break;
      case Stage::kPadding:
        used = static_cast<std::size_t>(std::min<std::uint64_t>(size, padding_left_));
        padding_left_ -= used;
        offset_ += used;
        if (padding_left_ == 0) stage_ = Stage::kHeader;
        break;
      case Stage::kEnd: {
        // Writers pad the archive with zeros; anything else there is a sign of damage,
        // such as a header that was overwritten with zeros.
        const char* other = std::find_if(data, data + size, [](char c) { return c != '\0'; });
        if (other != data + size) {
          Damaged(utils::Sprintf("data after the end of the archive, at byte %llu",
                                 static_cast<unsigned long long>(offset_) +
                                     static_cast<unsigned long long>(other - data)));
        }
        used = size;
        offset_ += used;
        break;
      }
    }
    data += used;
    size -= used;
  }
  return damage_.empty() && !failure_;
}

void OvaReader::Damaged(std::string what) {
  if (damage_.empty()) damage_ = std::move(what);
}

void OvaReader::ReadHeader() {
  const unsigned long long at = offset_ - kBlock;
  if (std::all_of(header_.begin(), header_.end(), [](char c) { return c == '\0'; })) {
    stage_ = Stage::kEnd;  // the end-of-archive marker; what follows it is padding
    if (members_ == 0) Damaged("the archive holds no files");
    return;
  }
  std::uint64_t size = 0;
  if (!IsHeader(header_) || !ParseNumber(header_.data() + 124, 12, &size)) {
    Damaged(at == 0 ? std::string("not a tar archive")
                    : utils::Sprintf("damaged tar header at byte %llu", at));
    return;
  }
  const char type = header_[156];
  member_.clear();
  switch (type) {
    case 'x':  // pax extended header of the next member
      if (size > OvaMaxPaxHeaderBytes) {
        Damaged(utils::Sprintf("pax header at byte %llu is larger than %zu bytes", at,
                               OvaMaxPaxHeaderBytes));
        return;
      }
      StartData(Sink::kPaxHeader, size);
      return;
    case 'L':  // GNU long name of the next member, ended by a NUL
      if (size > OvaMaxNameBytes + 1) {
        Damaged(
            utils::Sprintf("file name at byte %llu is longer than %zu bytes", at, OvaMaxNameBytes));
        return;
      }
      StartData(Sink::kLongName, size);
      return;
    case 'g':  // pax global header, and GNU long link name: nothing this check needs
    case 'K':
      StartData(Sink::kSkip, size);
      return;
    default:
      break;
  }

  // A member: a file, a directory, a link... Only files are checked.
  member_ = Normal(next_name_ ? *next_name_ : HeaderName(header_));
  size = next_size_ ? *next_size_ : size;
  next_name_.reset();
  next_size_.reset();
  if (++members_ > OvaMaxFiles) {
    Damaged(utils::Sprintf("more than %d files in the archive", OvaMaxFiles));
    return;
  }
  const bool file = type == '0' || type == '\0' || type == '7';
  if (!file) {
    StartData(Sink::kSkip, size);
    return;
  }
  if (member_.size() > OvaMaxNameBytes) {
    Damaged(utils::Sprintf("file name at byte %llu is longer than %zu bytes", at, OvaMaxNameBytes));
    return;
  }
  if (!seen_.insert(member_).second) {
    Damaged(Shown(member_) + ": in the archive twice");
    return;
  }
  if (member_.ends_with(".mf") && member_.find('/') == std::string::npos) {
    if (manifest_) {
      Damaged("a second manifest, " + Shown(member_));
    } else if (size > OvaMaxManifestBytes) {
      Damaged(utils::Sprintf("manifest %s is larger than %zu bytes", Shown(member_).c_str(),
                             OvaMaxManifestBytes));
    } else {
      StartData(Sink::kManifest, size);
    }
    return;
  }

  // Before the manifest, a file is digested in every kind it may list; after it, only in
  // the kinds it lists for the file, and not at all when it lists nothing for it.
  bool any = false;
  for (utils::DigestKind kind : kKinds) {
    bool wanted = !manifest_;
    if (auto it = listed_.find(member_); it != listed_.end()) {
      wanted = std::any_of(it->second.begin(), it->second.end(),
                           [&](const Listed& l) { return l.kind == kind; });
    }
    if (wanted) {
      std::optional<utils::Digest>& digest = digests_[Index(kind)];
      digest.emplace(kind);
      if (digest->error()) failure_ = digest->error();
      any = true;
    }
  }
  StartData(any ? Sink::kDigest : Sink::kSkip, size);
}

void OvaReader::StartData(Sink sink, std::uint64_t size) {
  sink_ = sink;
  collected_.clear();
  data_left_ = size;
  padding_left_ = (kBlock - size % kBlock) % kBlock;
  stage_ = Stage::kData;
  if (size == 0) EndMember();
}

void OvaReader::TakeData(const char* data, std::size_t size) {
  switch (sink_) {
    case Sink::kSkip:
      break;
    case Sink::kDigest:
      for (std::optional<utils::Digest>& digest : digests_) {
        if (!digest || failure_) continue;
        if (utils::Error error = digest->Update(data, size)) failure_ = error;
      }
      break;
    case Sink::kPaxHeader:
    case Sink::kLongName:
    case Sink::kManifest:
      collected_.append(data, size);  // bounded by the limits checked in ReadHeader
      break;
  }
}

void OvaReader::EndMember() {
  stage_ = padding_left_ > 0 ? Stage::kPadding : Stage::kHeader;
  switch (sink_) {
    case Sink::kSkip:
      break;
    case Sink::kDigest: {
      Hexes hexes;
      for (std::optional<utils::Digest>& digest : digests_) {
        if (!digest) continue;
        utils::Result<std::string> raw = digest->Finish();
        if (raw.error) failure_ = raw.error;
        hexes[Index(digest->kind())] = utils::Hex(raw.value);
        digest.reset();
      }
      if (manifest_) {
        Compare(member_, hexes);
      } else {
        before_manifest_[member_] = hexes;
      }
      break;
    }
    case Sink::kPaxHeader:
      if (!ParsePax(collected_, &next_name_, &next_size_)) {
        Damaged(utils::Sprintf("damaged pax header before byte %llu",
                               static_cast<unsigned long long>(offset_)));
      }
      break;
    case Sink::kLongName:
      next_name_ = collected_.substr(0, collected_.find('\0'));
      break;
    case Sink::kManifest:
      manifest_ = member_;
      ReadManifest();
      break;
  }
  collected_.clear();
  collected_.shrink_to_fit();
}

void OvaReader::ReadManifest() {
  std::string_view text = collected_;
  for (int number = 1; !text.empty(); ++number) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (std::all_of(line.begin(), line.end(), IsSpace)) continue;
    std::string name;
    std::string hex;
    utils::DigestKind kind{};
    if (!ParseManifestLine(line, &name, &kind, &hex)) {
      Damaged(utils::Sprintf("%s, line %d cannot be read: %s", Shown(*manifest_).c_str(), number,
                             Shown(line).c_str()));
      return;
    }
    listed_[name].push_back({kind, hex});
  }
  for (const auto& [name, hexes] : before_manifest_) {
    if (listed_.count(name) != 0) Compare(name, hexes);
  }
  before_manifest_.clear();
}

void OvaReader::Compare(const std::string& name, const Hexes& hexes) {
  auto it = listed_.find(name);
  if (it == listed_.end()) return;
  for (const Listed& listed : it->second) {
    const std::string& actual = hexes[Index(listed.kind)];
    if (actual != listed.hex) {
      Damaged(utils::Sprintf("%s: %s digest is %s, its manifest says %s", Shown(name).c_str(),
                             utils::DigestName(listed.kind), actual.c_str(), listed.hex.c_str()));
      return;
    }
  }
  matched_.insert(name);
}

utils::Result<OvaCheck> OvaReader::Finish() {
  if (failure_) return {{}, failure_};
  if (damage_.empty() && stage_ != Stage::kEnd) {
    if (offset_ < kBlock) {
      damage_ = "not a tar archive";
    } else {
      damage_ = utils::Sprintf("the archive is cut short after %llu bytes",
                               static_cast<unsigned long long>(offset_));
      if (stage_ != Stage::kHeader && !member_.empty()) damage_ += ", in " + Shown(member_);
    }
  }
  OvaCheck check;
  check.has_manifest = manifest_.has_value();
  check.files = static_cast<int>(listed_.size());
  for (const auto& [name, listed] : listed_) {
    if (damage_.empty() && matched_.count(name) == 0) {
      damage_ = Shown(name) + ": listed in its manifest but not in the archive";
    }
  }
  if (!damage_.empty()) {
    check.damage = damage_;
    check.files = 0;
  }
  return {check, {}};
}

utils::Result<OvaCheck> CheckOvaFile(const std::string& path) {
  const int fd = utils::RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    return {{}, utils::Error::Format("open %s: %s", path.c_str(), std::strerror(errno))};
  }
  struct stat st {};
  const std::int64_t total = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
  utils::progressReader progress(total, utils::progressReader::Clock::now());
  progress.label = "Verifying";

  OvaReader reader;
  utils::Error error;
  std::vector<char> buffer(OvaReadBytes);
  for (;;) {
    const ssize_t n = utils::RetryOnEintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (n < 0) {
      error = utils::Error::Format("read %s: %s", path.c_str(), std::strerror(errno));
      break;
    }
    const bool more = n > 0 && reader.Feed(buffer.data(), static_cast<std::size_t>(n));
    utils::Print(progress.Read(n, !more, utils::progressReader::Clock::now()));
    if (!more) break;
  }
  ::close(fd);
  utils::Print(utils::EraseLine);
  if (error) return {{}, error};
  return reader.Finish();
}

}  // namespace vbox

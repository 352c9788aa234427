// Reading the manifest of an appliance image.
#include "vbox/manifest.h"

#include <algorithm>
#include <iterator>

#include "utils/text.h"
#include "vbox/tar_stream.h"

namespace vbox {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) { return IsBlank(c) || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view Trim(std::string_view text) {
  text = TrimLeft(text);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool IsHex(std::string_view value, std::size_t digits) {
  return value.size() == digits && std::all_of(value.begin(), value.end(), IsHexDigit);
}

bool IsDecimal(std::string_view value) {
  if (value.empty() || value.size() > 20) return false;
  unsigned long long n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (n > (~0ULL - digit) / 10) return false;  // past 64 bits
    n = n * 10 + digit;
  }
  return true;
}

}  // namespace

utils::Result<ManifestLine> ParseManifestLine(std::string_view line) {
  line = Trim(line);
  ManifestLine out;
  // The attribute: at least one byte, up to a blank or "(".
  std::size_t at = 1;
  while (at < line.size() && !IsBlank(line[at]) && line[at] != '(') ++at;
  out.attribute = std::string(line.substr(0, at));
  std::string_view rest = TrimLeft(line.substr(at));
  if (rest.empty() || rest.front() != '(') {
    return {{}, utils::Error("no \"(\" after the attribute " + Shown(out.attribute))};
  }
  rest.remove_prefix(1);
  // The name: up to the first ")" that is followed by blanks and "=".
  std::size_t close = 0;
  for (close = rest.find(')'); close != std::string_view::npos; close = rest.find(')', close + 1)) {
    const std::string_view after = TrimLeft(rest.substr(close + 1));
    if (!after.empty() && after.front() == '=') break;
  }
  if (close == std::string_view::npos) return {{}, utils::Error("no \")=\" after the file name")};
  std::string_view name = rest.substr(0, close);
  while (name.starts_with("./")) name.remove_prefix(2);
  if (name.empty()) return {{}, utils::Error("no file name")};
  out.name = std::string(name);
  rest = TrimLeft(rest.substr(close + 1));
  out.value = std::string(Trim(rest.substr(1)));
  if (out.value.empty()) return {{}, utils::Error("no value after \"=\"")};

  const auto kind =
      std::find_if(std::begin(utils::AllDigestKinds), std::end(utils::AllDigestKinds),
                   [&](utils::DigestKind k) { return out.attribute == utils::DigestName(k); });
  if (kind != std::end(utils::AllDigestKinds)) {
    if (!IsHex(out.value, 2 * utils::DigestSize(*kind))) {
      return {{},
              utils::Error::Format("the %s value is not %zu hexadecimal digits",
                                   out.attribute.c_str(), 2 * utils::DigestSize(*kind))};
    }
    out.kind = *kind;
    out.value = utils::Lower(out.value);
  } else if (out.attribute == "MD5" && !IsHex(out.value, 32)) {
    return {{}, utils::Error("the MD5 value is not 32 hexadecimal digits")};
  } else if (out.attribute == "SIZE" && !IsDecimal(out.value)) {
    return {{}, utils::Error("the SIZE value is not a decimal number")};
  }
  return {out, {}};
}

utils::Result<Manifest> ParseManifest(std::string_view text, const std::string& name) {
  Manifest manifest;
  for (int number = 1; !text.empty(); ++number) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (Trim(line).empty()) continue;
    utils::Result<ManifestLine> parsed = ParseManifestLine(line);
    if (parsed.error) {
      return {{},
              parsed.error.Wrap(
                  utils::Sprintf("line %d of %s cannot be read", number, Shown(name).c_str()))};
    }
    ListedDigests& listed = manifest.files[parsed.value.name];
    if (parsed.value.kind) {
      listed[utils::DigestIndex(*parsed.value.kind)] = parsed.value.value;
      manifest.any_digest = true;
    }
  }
  return {manifest, {}};
}

utils::DigestKind LikelyKind(std::string_view head) {
  constexpr std::string_view kDmtf = "http://schemas.dmtf.org/ovf/envelope/";
  const std::size_t dmtf = head.find(kDmtf);
  if (dmtf != std::string_view::npos) {
    const std::size_t version = dmtf + kDmtf.size();
    return version < head.size() && head[version] == '1' ? utils::DigestKind::kSha1
                                                         : utils::DigestKind::kSha256;
  }
  if (head.find("http://www.vmware.com/schema/ovf/1/envelope") != std::string_view::npos) {
    return utils::DigestKind::kSha1;
  }
  return utils::DigestKind::kSha256;
}

}  // namespace vbox

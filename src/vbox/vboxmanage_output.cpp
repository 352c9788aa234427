// Reading what VBoxManage prints: pure functions of the tool's output text.
#include "vbox/vboxmanage_output.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "utils/error.h"

namespace vbox {

namespace {

// The lines of a tool's output, without their line ends.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// The decimal number that text is, when it is nothing but digits.
std::optional<int> Number(std::string_view text) {
  int value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The value of a `key="value"` line, without its quotes and with its backslash escapes
// undone; nullopt unless the value is quoted.
std::optional<std::string> QuotedValue(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string value;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    value += quoted[i];
  }
  return value;
}

}  // namespace

std::string_view TrimSpaces(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<int> MajorVersion(std::string_view output) {
  output = TrimSpaces(output);
  if (const size_t newline = output.rfind('\n'); newline != std::string_view::npos) {
    output.remove_prefix(newline + 1);
  }
  const size_t dot = output.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return Number(output.substr(0, dot));
}

std::optional<std::string> VmUuid(std::string_view list, const char* name) {
  const std::string prefix = utils::Sprintf("\"%s\" {", name);
  for (std::string_view line : Lines(list)) {
    if (line.size() > prefix.size() + 1 && line.starts_with(prefix) && line.ends_with('}')) {
      return std::string(line.substr(prefix.size(), line.size() - prefix.size() - 1));
    }
  }
  return std::nullopt;
}

std::vector<Adapter> HostOnlyAdapters(std::string_view info) {
  constexpr std::string_view kNic = "nic";
  constexpr std::string_view kNetwork = "hostonly-network";
  std::map<int, Adapter> slots;
  for (std::string_view line : Lines(info)) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::optional<std::string> value = QuotedValue(line.substr(eq + 1));
    if (!value) continue;
    if (key.starts_with(kNic)) {
      if (std::optional<int> n = Number(key.substr(kNic.size()))) slots[*n].kind = *value;
    } else if (key.starts_with(kNetwork)) {
      if (std::optional<int> n = Number(key.substr(kNetwork.size()))) slots[*n].network = *value;
    }
  }
  std::vector<Adapter> host_only;
  for (auto& [slot, adapter] : slots) {
    if (adapter.kind == "hostonly" || adapter.kind == "hostonlynetwork") {
      adapter.slot = slot;
      host_only.push_back(adapter);
    }
  }
  return host_only;
}

std::vector<Network> Networks(std::string_view list) {
  std::vector<Network> networks;
  for (std::string_view line : Lines(list)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string value(TrimSpaces(line.substr(colon + 1)));
    if (key == "Name") {
      networks.emplace_back();
      networks.back().name = value;
    } else if (networks.empty()) {
      continue;
    } else if (key == "NetworkMask") {
      networks.back().mask = value;
    } else if (key == "LowerIP") {
      networks.back().lower_ip = value;
    } else if (key == "State") {
      networks.back().enabled = value != "Disabled";
    }
  }
  return networks;
}

std::optional<std::string> DefaultMachineFolder(std::string_view properties) {
  constexpr std::string_view kKey = "Default machine folder:";
  for (std::string_view line : Lines(properties)) {
    if (!line.starts_with(kKey)) continue;
    const std::string_view folder = TrimSpaces(line.substr(kKey.size()));
    if (folder.empty()) return std::nullopt;
    return std::string(folder);
  }
  return std::nullopt;
}

std::optional<int> ImportProgress::Take(std::string_view piece) {
  const int before = percent_;
  for (const char c : piece) {
    if (c == '\n') {
      if (TrimSpaces(line_) == "OK.") past_ok_ = true;
      line_.clear();
      continue;
    }
    line_ += c;
    // A percentage counts once its "%" has come, and only in a line of the progress run:
    // at its start or after the "..." of the one before.
    if (c != '%' || !past_ok_) continue;
    const size_t end = line_.size() - 1;
    size_t start = end;
    while (start > 0 && line_[start - 1] >= '0' && line_[start - 1] <= '9') --start;
    if (start == end || end - start > 3 || (start > 0 && line_[start - 1] != '.')) continue;
    const std::optional<int> number = Number(std::string_view(line_).substr(start, end - start));
    if (number && *number <= 100) percent_ = *number;
  }
  if (percent_ == before) return std::nullopt;
  return percent_;
}

}  // namespace vbox

// The hosts-file stage: the appliance's five entries, and appending the missing ones.
#include "host/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/line_reader.h"
#include "host/privileged_append.h"
#include "host/whitespace.h"
#include "utils/log.h"

namespace host {

namespace {

utils::Result<HostsLines> CollectLines(LineReader& reader, std::size_t expected_lines) {
  // The estimate only saves regrowing the set; a wild one must not cost much memory.
  constexpr std::size_t kMostReserved = std::size_t{1} << 20;
  HostsLines result;
  result.lines.reserve(std::min(expected_lines, kMostReserved));
  // Lines are handed to the set in groups, copied out of the reader's buffer, which the
  // next read may move.
  constexpr std::size_t kStagedBytes = LineReader::kMaxLineBytes + 1;
  constexpr std::size_t kStagedLines = 64;
  std::string staged;
  staged.reserve(kStagedBytes);
  std::vector<std::size_t> ends;
  std::vector<std::string_view> views;
  auto flush = [&] {
    views.clear();
    std::size_t begin = 0;
    for (std::size_t end : ends) {
      views.emplace_back(staged.data() + begin, end - begin);
      begin = end;
    }
    result.lines.insert_all(views);
    staged.clear();
    ends.clear();
  };
  std::string_view line;
  while (reader.Next(&line)) {
    const std::string_view trimmed = TrimWhiteSpace(line);
    if (trimmed.empty()) {
      continue;
    }
    if (staged.size() + trimmed.size() > kStagedBytes || ends.size() == kStagedLines) {
      flush();
    }
    staged.append(trimmed);
    ends.push_back(staged.size());
  }
  flush();
  if (reader.error()) {
    return {{}, reader.error()};
  }
  result.ends_without_newline = reader.EndsWithoutNewline();
  return {std::move(result), {}};
}

}  // namespace

utils::Error AddToHosts(const std::string& ip, const std::string& domain,
                        const Settings& settings) {
  utils::Log("[INFO] Adding entries to hosts file...");
  if (utils::Error err = AppendToHostsFile(generateHostsEntries(ip, domain), settings); err) {
    return err.Wrap("failed to update hosts file");
  }
  utils::Log("[INFO] Successfully added entries to hosts file.");
  return {};
}

std::vector<std::string> generateHostsEntries(const std::string& ip, const std::string& domain) {
  std::vector<std::string> entries;
  for (const char* service : ServiceNames) {
    std::string entry = ip;
    entry.append(" ").append(service).append(".").append(domain);
    entries.push_back(std::move(entry));
  }
  return entries;
}

utils::Error AppendToHostsFile(const std::vector<std::string>& entries, const Settings& settings) {
  utils::Result<HostsLines> existing = readHostsFileLines(settings.HostsFile);
  if (existing.error) {
    utils::Logf("[ERROR] Error reading hosts file: %s\n", existing.error.text().c_str());
    return existing.error;
  }
  std::vector<std::string> missing = filterNewEntries(existing.value.lines, entries);
  if (missing.empty()) {
    utils::Log("[INFO] No new entries to add to the hosts file.");
    return {};
  }
  return writeEntriesToHostsFileWithPrivileges(settings.HostsFile, missing,
                                               existing.value.ends_without_newline, settings);
}

utils::Result<HostsLines> readHostsFileLines(const std::string& path) {
  utils::Logf("[INFO] Reading hosts file: %s\n", path.c_str());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {
        {},
        utils::Error::Format("cannot open hosts file: %s: %s", path.c_str(), std::strerror(errno))};
  }
  // Closed on every way out, a failed allocation's included; a close error changes nothing.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  utils::Result<HostsLines> result = ReadHostsLines(fd);
  if (result.error) {
    return {{}, result.error.Wrap("error reading hosts file")};
  }
  utils::Log("[INFO] Successfully read existing entries from hosts file.");
  return result;
}

utils::Result<HostsLines> ReadHostsLines(int fd) {
  LineReader reader(fd);
  // Long hosts files are block lists, of some 30 bytes a line.
  struct stat st {};
  const std::size_t expected_lines =
      ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) / 32 : 0;
  return CollectLines(reader, expected_lines);
}

utils::Result<HostsLines> ReadHostsLines(std::string_view text) {
  LineReader reader(text);
  return CollectLines(reader, text.size() / 32);
}

std::vector<std::string> filterNewEntries(const LineSet& existing,
                                          const std::vector<std::string>& entries) {
  std::vector<std::string> missing;
  for (const std::string& entry : entries) {
    if (!existing.contains(TrimWhiteSpace(entry))) {
      missing.push_back(entry);
    }
  }
  return missing;
}

}  // namespace host

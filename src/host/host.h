// The hosts-file stage: the appliance's five entries, and appending the missing ones.
#pragma once

#include <string>
#include <vector>

#include "host/line_set.h"
#include "settings.h"
#include "utils/error.h"

namespace host {

// What reading a hosts file yields.
struct HostsLines {
  // The lines without their surrounding white space; empty ones left out.
  LineSet lines;
  // The file's last line has no "\n", so an append has to end that line first.
  bool ends_without_newline = false;
};

// The stage: makes sure the hosts file maps every service name under domain to ip, asking
// for administrator rights only when something has to be added.
utils::Error AddToHosts(const std::string& ip, const std::string& domain, const Settings& settings);

// "ip service.domain" for each service name, in their order; ip and domain as given.
std::vector<std::string> generateHostsEntries(const std::string& ip, const std::string& domain);

// Reads the hosts file, and appends the entries it does not hold yet.
utils::Error AppendToHostsFile(const std::vector<std::string>& entries, const Settings& settings);

// Reads the file at path into a set of trimmed, non-empty lines.
utils::Result<HostsLines> readHostsFileLines(const std::string& path);

// Reads hosts-file lines from fd (left open), or from text in memory.
utils::Result<HostsLines> ReadHostsLines(int fd);
utils::Result<HostsLines> ReadHostsLines(std::string_view text);

// The entries, unchanged and in their order, whose trimmed form is not in existing.
std::vector<std::string> filterNewEntries(const LineSet& existing,
                                          const std::vector<std::string>& entries);

}  // namespace host

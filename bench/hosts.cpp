// Reads one hosts file and filters the appliance's entries with the installer's own reader
// and filter, as the hosts stage does: bench/hosts times it against plain line counting.
#include <cstdio>
#include <string>
#include <vector>

#include "host/host.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOSTS_FILE\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> entries =
      host::generateHostsEntries("192.168.56.218", "example.com");
  utils::Result<host::HostsCheck> check = host::readHostsFileLines(argv[1], entries);
  if (check.error) {
    std::fprintf(stderr, "%s\n", check.error.text().c_str());
    return 1;
  }
  const std::vector<std::string> missing = host::filterNewEntries(check.value, entries);
  std::printf("%zu of %zu entries missing\n", missing.size(), entries.size());
  return 0;
}

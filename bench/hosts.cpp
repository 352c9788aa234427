// Reads and filters one hosts file with the installer's own reader and filter: bench/hosts
// times it against plain line counting and a plain set of lines.
#include <cstdio>
#include <string>
#include <vector>

#include "host/host.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOSTS_FILE\n", argv[0]);
    return 2;
  }
  utils::Result<host::HostsLines> existing = host::readHostsFileLines(argv[1]);
  if (existing.error) {
    std::fprintf(stderr, "%s\n", existing.error.text().c_str());
    return 1;
  }
  std::vector<std::string> missing = host::filterNewEntries(
      existing.value.lines, host::generateHostsEntries("192.168.56.218", "example.com"));
  std::printf("%zu distinct lines, %zu entries missing\n", existing.value.lines.size(),
              missing.size());
  return 0;
}

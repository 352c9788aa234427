// Downloads one address to one path with the installer's own download code, for bench/download.
#include <csignal>
#include <cstdio>

#include "net/download.h"
#include "settings.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL PATH CA_FILE\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  Settings settings;
  settings.CaFile = argv[3];
  utils::Error error = net::extractDownloadFile(argv[1], argv[2], settings);
  if (error) {
    std::fprintf(stderr, "%s\n", error.text().c_str());
    return 1;
  }
  return 0;
}

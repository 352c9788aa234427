// Prints the SHA-256 digest of a file as the installer computes it: bench_sha256 FILE.
#include <cstdio>

#include "utils/digest.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  utils::Result<std::string> digest = utils::FileSha256(argv[1]);
  if (digest.error) {
    std::fprintf(stderr, "%s\n", digest.error.text().c_str());
    return 1;
  }
  std::printf("%s  %s\n", digest.value.c_str(), argv[1]);
  return 0;
}

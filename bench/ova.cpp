// Checks an appliance image as the installer does before the import: bench_ova FILE. Prints
// how many files matched its manifest; exits 1 when the file is damaged, cannot be checked
// or cannot be read.
#include <cstdio>

#include "vbox/ova.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  utils::Result<vbox::OvaCheck> check = vbox::CheckOvaFile(argv[1]);
  if (check.error) {
    std::fprintf(stderr, "%s\n", check.error.text().c_str());
    return 1;
  }
  if (!check.value.damage.empty() || !check.value.unchecked.empty()) {
    std::fprintf(stderr, "%s\n", (check.value.damage + check.value.unchecked).c_str());
    return 1;
  }
  std::fprintf(stderr, "%d files match its manifest\n", check.value.files);
  return 0;
}

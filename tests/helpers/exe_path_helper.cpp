// Prints the directory that the executable lookup reports, after moving elsewhere first.
#include <unistd.h>

#include <cstdio>

#include "utils/exe_path.h"

int main(int argc, char** argv) {
  // The answer must not follow a change of directory after start-up.
  if (argc > 1 && ::chdir(argv[1]) != 0) {
    return 3;
  }
  std::printf("%s\n", utils::GetExecutePath().c_str());
  return 0;
}

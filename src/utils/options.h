// The command-line options and their parser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace utils {

struct Options {
  std::string ip = "192.168.56.218";
  std::string domain = "example.com";
  std::string disk = "C:";
};

enum class ParseStatus { kOk, kHelp, kError };

struct ParseOutcome {
  Options options;
  ParseStatus status = ParseStatus::kOk;
  std::string message;  // what went wrong, for kError
};

// Parses the arguments that follow the program path.
ParseOutcome ParseOptions(const std::vector<std::string>& args);

// The usage text, with the registered defaults, for the program path as invoked.
std::string Usage(std::string_view program);

// Parses argv. On help it writes the usage text to standard error and exits with 0; on an
// error it writes the message and the usage text there and exits with 2.
Options ParseCommandLine(int argc, char** argv);

}  // namespace utils

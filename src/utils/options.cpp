// The command-line options and their parser.
#include "utils/options.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace utils {

namespace {

struct OptionDef {
  const char* name;
  std::string Options::*field;
  const char* usage;
};

// In byte-wise order of the names, the order the usage text lists them in.
const OptionDef kOptions[] = {
    {"disk", &Options::disk, "Disk path for checking available space"},
    {"domain", &Options::domain, "Domain name to add to hosts file"},
    {"ip", &Options::ip, "IP address for the virtual machine"},
};

// The program name used when the process was started without any argument at all.
constexpr const char* kFallbackProgram = "nebrix-installer";

const OptionDef* FindOption(std::string_view name) {
  for (const OptionDef& def : kOptions) {
    if (name == def.name) return &def;
  }
  return nullptr;
}

// Double-quotes text, escaping quotes, backslashes and non-printable bytes.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

ParseOutcome Fail(ParseOutcome outcome, std::string message) {
  outcome.status = ParseStatus::kError;
  outcome.message = std::move(message);
  return outcome;
}

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

ParseOutcome ParseOptions(const std::vector<std::string>& args) {
  ParseOutcome outcome;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a plain word, "" or "-" ends parsing
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends parsing and is consumed
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(outcome, "bad flag syntax: " + arg);
    }
    bool has_value = false;
    std::string_view value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionDef* option = FindOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        outcome.status = ParseStatus::kHelp;
        return outcome;
      }
      return Fail(outcome, "flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return Fail(outcome, "flag needs an argument: -" + std::string(name));
      }
      value = args[++i];
    }
    outcome.options.*(option->field) = std::string(value);
  }
  return outcome;
}

std::string Usage(std::string_view program) {
  const Options defaults;
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const OptionDef& option : kOptions) {
    text += "  -" + std::string(option.name) + " string\n    \t" + option.usage;
    const std::string& value = defaults.*(option.field);
    if (!value.empty()) text += " (default " + Quote(value) + ")";
    text += "\n";
  }
  return text;
}

Options ParseCommandLine(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : kFallbackProgram;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome outcome = ParseOptions(args);
  switch (outcome.status) {
    case ParseStatus::kOk:
      return outcome.options;
    case ParseStatus::kHelp:
      WriteStderr(Usage(program));
      std::exit(0);
    case ParseStatus::kError:
      WriteStderr(outcome.message + "\n" + Usage(program));
      std::exit(2);
  }
  std::exit(2);
}

}  // namespace utils

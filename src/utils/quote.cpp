// Quoting text for the shell and for AppleScript, for commands run through osascript.
#include "utils/quote.h"

namespace utils {

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string AdministratorScript(std::string_view command) {
  std::string script = "do shell script \"";
  for (char c : command) {
    if (c == '\\' || c == '"') {
      script += '\\';
    }
    script += c;
  }
  script += "\" with administrator privileges";
  return script;
}

}  // namespace utils

// The rehearsal tool's command line: its usage, and what the arguments ask for.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sandbox {

// The option that makes the mirror slow, and how long the appliance download then lasts.
inline constexpr const char* kSlowDownload = "--slow-download";
inline constexpr int kSlowApplianceSeconds = 20;

inline constexpr const char* kUsage =
    "usage: nebrix-sandbox [--slow-download] DIR\n"
    "       nebrix-sandbox run [--slow-download] DIR [-- INSTALLER-OPTIONS...]\n"
    "\n"
    "nebrix-sandbox DIR makes a pretend Mac in DIR and rehearses the whole installation on\n"
    "it: a first run on the clean machine, then a second run that finds every stage done.\n"
    "DIR must be new, empty, or a pretend Mac that nebrix-sandbox made before (which is\n"
    "removed and made anew); any other directory is refused and left as it is.\n"
    "\n"
    "nebrix-sandbox run DIR runs the sandbox installer once more in the pretend Mac in DIR,\n"
    "as it was left, with the given installer options (for example -ip 10.0.0.5) and the\n"
    "terminal's input, and then lists the tools that run called.\n"
    "\n"
    "--slow-download makes the pretend Mac's mirror send the appliance over about 20 s\n"
    "instead of about one, time enough to press Ctrl-C during its download; a run by hand\n"
    "then carries on where it stopped.\n";

// What the command line asks for.
struct Command {
  bool run = false;            // a run by hand, not a rehearsal
  bool slow_download = false;  // kSlowDownload
  std::string dir;
  std::vector<std::string> installer_args;  // what follows "--" after a run's directory
};

// Reads the arguments into command; returns what is wrong with them, in one line, or "" when
// they can be used.
inline std::string Parse(const std::vector<std::string>& args, Command* command) {
  size_t at = 0;
  command->run = !args.empty() && args[0] == "run";
  if (command->run) ++at;
  if (at < args.size() && args[at] == kSlowDownload) {
    command->slow_download = true;
    ++at;
  }
  // A directory is named plainly: an argument that starts with "-" is taken for an option.
  if (at >= args.size()) return "no directory named";
  if (args[at].starts_with("-")) return "unknown option " + args[at];
  command->dir = args[at++];
  if (at == args.size()) return "";
  if (command->run && args[at] == "--") {
    command->installer_args.assign(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
    return "";
  }
  return "unexpected " + args[at] +
         (command->run ? " after the directory (the installer's options go after --)"
                       : " after the directory (one directory only)");
}

}  // namespace sandbox

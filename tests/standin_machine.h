// A pretend Mac for the VirtualBox stage tests: a temporary root that the macOS tool
// stand-ins act on, with the stand-ins first on the search path.
#pragma once

#include <optional>
#include <string>

#include "settings.h"
#include "test_util.h"

namespace testutil {

// The UUID the VBoxManage stand-in gives the nth registered VM (counted from 1).
std::string StandinUuid(int n);

class StandinMachine {
 public:
  StandinMachine();

  const std::string& root() const { return root_.path(); }
  // Settings that point every path below the root, and downloads into their own directory.
  // The download addresses lead nowhere; tests that fetch set them to a loopback server.
  Settings settings;

  // The tool calls recorded so far, one line each.
  std::string Calls() const;
  // Makes the stand-in call name fail, writing text to its standard error: the next times
  // calls when given, every call otherwise.
  void Fail(const std::string& name, const std::string& text = "",
            std::optional<int> times = std::nullopt) const;
  // Creates a state file (a marker such as hold-open, the VM list "vms", or the VirtualBox
  // "version").
  void WriteState(const std::string& name, const std::string& content) const;
  // Puts VirtualBox's tools directory in place, as an earlier installation would have.
  void InstallVirtualBox() const;

 private:
  TempDir root_;
  ScopedEnv standin_root_;
  ScopedEnv path_;
  // Downloads go straight to the loopback servers, whatever proxy the surroundings name.
  NoProxyEnv no_proxies_;
  // A shell set to the C locale, as a user's may be: the installer runs VBoxManage without
  // it, and the stand-in, like the real tool, cuts its output at the first character that is
  // not ASCII when it does not.
  ScopedEnv lc_all_{"LC_ALL", "C"};
  ScopedEnv lang_{"LANG", "C"};
};

}  // namespace testutil

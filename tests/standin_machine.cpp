// A pretend Mac for the VirtualBox stage tests: a temporary root that the macOS tool
// stand-ins act on, with the stand-ins first on the search path.
#include "standin_machine.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "utils/error.h"

namespace testutil {

namespace {

const std::string kStandins = NEBRIX_TESTS_DIR "/standins";

std::string CurrentPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/bin:/bin";
}

}  // namespace

std::string StandinUuid(int n) { return utils::Sprintf("00000000-0000-4000-8000-%012d", n); }

StandinMachine::StandinMachine()
    : standin_root_("STANDIN_ROOT", root_.path()), path_("PATH", kStandins + ":" + CurrentPath()) {
  std::filesystem::create_directories(root() + "/.standin");
  std::filesystem::create_directories(root() + "/Applications");
  std::filesystem::create_directories(root() + "/downloads");
  std::filesystem::create_directories(root() + "/tmp");
  settings.AppBundle = root() + "/Applications/VirtualBox.app";
  settings.MacOSVBox = settings.AppBundle + "/Contents/MacOS";
  settings.InstallerUrl = "https://127.0.0.1:9/virtualbox/VirtualBox-test-OSX.dmg";
  settings.ApplianceUrl = "https://127.0.0.1:9/vbox/ovas/nebrix-amd64.ova";
  settings.HostsFile = root() + "/etc/hosts";
  settings.TempDir = root() + "/tmp";
  settings.DownloadDir = root() + "/downloads";
  // A detach or a download that is tried again need not keep the tests waiting.
  settings.DetachPause = std::chrono::milliseconds(20);
  settings.DownloadWaitSecond = std::chrono::milliseconds(10);
  // Nor do the steps of the VBoxManage stand-in's import.
  WriteState("import-pause", "0.01");
}

std::string StandinMachine::Calls() const { return ReadFile(root() + "/.standin/calls.log"); }

void StandinMachine::Fail(const std::string& name, const std::string& text,
                          std::optional<int> times) const {
  WriteState("fail-" + name, text);
  if (times) {
    WriteState("fail-" + name + ".times", std::to_string(*times));
  }
}

void StandinMachine::WriteState(const std::string& name, const std::string& content) const {
  WriteFile(root() + "/.standin/" + name, content);
}

void StandinMachine::InstallVirtualBox() const {
  std::filesystem::create_directories(settings.MacOSVBox);
  for (const char* name :
       {"VBoxManage", "common.sh", "vboxmanage_import.sh", "vboxmanage_texts.sh"}) {
    std::filesystem::copy_file(kStandins + "/" + name, settings.MacOSVBox + "/" + name);
  }
}

}  // namespace testutil

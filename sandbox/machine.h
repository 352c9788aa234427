// A pretend Mac for whole-installation rehearsals: a directory tree standing in for the
// machine's root, the stand-ins for the macOS tools, and a loopback HTTPS mirror of both
// downloads. The sandbox build of the installer runs against it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "https_server.h"

namespace sandbox {

struct MachineOptions {
  // Size of the fixture installer image.
  size_t installer_bytes = 4u << 20;
  // Size of the padding inside the fixture appliance.
  size_t appliance_bytes = 6u << 20;
  // Pace the mirror so that a person can watch the progress line (about two seconds a file).
  bool slow_mirror = false;
};

class Machine {
 public:
  // Lays the machine out below root (which must exist and be empty), copies the sandbox
  // build of the installer into it, starts the mirror and writes the installer's settings.
  // standins is the directory of the tool stand-ins.
  Machine(std::string root, const std::string& installer_build, std::string standins,
          MachineOptions options = {});

  const std::string& root() const { return root_; }
  // The installer inside the machine, as a user would start it.
  std::string Installer() const { return Path("/Users/nebrix/Downloads/nebrix-installer"); }
  // A path of the pretend machine: "/etc/hosts" is root + "/etc/hosts".
  std::string Path(const std::string& system_path) const { return root_ + system_path; }
  // "NAME=value" entries to add to the environment of a run.
  std::vector<std::string> Environment() const;

  // Checks free space on this path instead of the machine's root.
  void SetDiskPath(const std::string& path);
  // Makes a stand-in call fail ("osascript", "hdiutil-detach", ...), or stop failing.
  void Fail(const std::string& call, bool fail = true) const;
  // Makes only the osascript calls whose script contains text answer as cancelled.
  void CancelPromptFor(const std::string& text) const;
  // The mirror cuts the appliance download off half way while this is on.
  void CutApplianceDownload(bool cut) { cut_appliance_->store(cut); }

  // The stand-ins' call log, one line per call, and how many requests each file received.
  std::string Calls() const;
  // The pretend machine's hosts file as it is now.
  std::string HostsText() const;
  int InstallerRequests() const;
  int ApplianceRequests() const;

 private:
  void WriteSettings() const;

  std::string root_;
  std::string standins_;
  std::string disk_path_;
  std::string installer_sha256_;
  std::shared_ptr<std::atomic<bool>> cut_appliance_;
  testserver::HttpsServer mirror_;
};

// Where the two files lie on their servers; the mirror serves them at the same paths.
inline constexpr const char* kInstallerPath = "/virtualbox/7.1.6/VirtualBox-7.1.6-167084-OSX.dmg";
inline constexpr const char* kAppliancePath = "/vbox/ovas/nebrix-amd64.ova";

}  // namespace sandbox

// A pretend Mac for whole-installation rehearsals: a directory tree standing in for the
// machine's root, the stand-ins for the macOS tools, and a loopback HTTPS mirror of both
// downloads (its authority's certificate in root/.mirror). The sandbox build of the
// installer runs against it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "https_server.h"

namespace sandbox {

struct MachineOptions {
  // Size of the fixture installer image.
  size_t installer_bytes = 4u << 20;
  // Size of the disk inside the fixture appliance.
  size_t appliance_bytes = 6u << 20;
  // Pace the mirror so that a person can watch the progress line (about two seconds a file).
  bool slow_mirror = false;
  // When above 0, the mirror sends the appliance so that its download lasts about this many
  // seconds over the installer's connections: time enough to press Ctrl-C in it.
  int appliance_seconds = 0;
  // Take up a machine laid out before: its hosts file and the stand-ins' state stay as they
  // are; only the installer copy, the mirror and the installer's settings are made anew. The
  // mirror listens on the port it had before while that port is free, so that the addresses
  // stay the same and a download that was cut off resumes.
  bool reopen = false;
  // How long each second of the installer's waits between download attempts lasts.
  std::chrono::milliseconds download_wait_second{1000};
};

// A point where the mirror's streams are held while the gate is closed, so that a test can
// act while a download is in progress and then let it go on.
class Gate {
 public:
  void Close();
  void Open();
  // Called by a stream at the gate: false once the gate is open; otherwise waits for step
  // (or until the gate opens) and returns whether it is still closed.
  bool Held(std::chrono::milliseconds step);
  // Waits (at most 30 s) until a stream is held at the closed gate; false when none came.
  bool WaitForStream();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool holding_ = false;
};

class Machine {
 public:
  // Lays the machine out below root (which must exist and be empty, unless options.reopen
  // takes up one laid out before), copies the sandbox
  // build of the installer into it, starts the mirror and writes the installer's settings.
  // standins is the directory of the tool stand-ins.
  Machine(std::string root, const std::string& installer_build, std::string standins,
          MachineOptions options = {});
  // Lets held streams go, so that the mirror can stop.
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const std::string& root() const { return root_; }
  // The installer inside the machine, as a user would start it.
  std::string Installer() const { return Path("/Users/nebrix/Downloads/nebrix-installer"); }
  // A path of the pretend machine: "/etc/hosts" is root + "/etc/hosts".
  std::string Path(const std::string& system_path) const { return root_ + system_path; }
  // The port the mirror listens on, also written in root/.mirror/port.
  int MirrorPort() const { return mirror_.port(); }
  // "NAME=value" entries to add to the environment of a run.
  std::vector<std::string> Environment() const;

  // Checks free space on this path instead of the machine's root.
  void SetDiskPath(const std::string& path);
  // Makes the machine an Apple-silicon Mac, or an Intel one (the default).
  void SetAppleSilicon(bool apple_silicon);
  // Makes the run count as one started through sudo, or not (the default, also when the
  // tests themselves run under sudo).
  void SetUnderSudo(bool under_sudo);

  // Whether the pretend Mac lacks hardware virtualization (kern.hv_support 0); it has it
  // unless a test says otherwise.
  void SetWithoutVirtualization(bool without);
  // Gives the pretend Mac a secure web proxy in its proxy settings (System Settings › Network
  // › Proxies): a loopback proxy of its own, which the installer finds in the settings file
  // .standin/scutil-proxy, written as `scutil --proxy` prints it. Off: no proxy (the default).
  void SetMacProxy(bool on);
  // The first line of every request the Mac's proxy was sent.
  std::vector<std::string> MacProxyRequests() const;
  // Makes a stand-in call fail ("osascript", "hdiutil-detach", ...), or stop failing.
  void Fail(const std::string& call, bool fail = true) const;
  // Makes only the osascript calls whose script contains text answer as cancelled.
  void CancelPromptFor(const std::string& text) const;
  // Makes the osascript calls whose script contains text wait at the password prompt until
  // ReleasePrompt; they then answer as cancelled and log "osascript released".
  void HoldPromptFor(const std::string& text) const;
  void ReleasePrompt() const;
  // The mirror cuts the appliance download off half way while this is on, on every attempt.
  void CutApplianceDownload(bool cut) { cut_appliance_->store(cut ? kEveryTime : 0); }
  // The mirror cuts the next appliance download off half way, and only that one.
  void CutApplianceDownloadOnce() { cut_appliance_->store(1); }
  // The network drops half way through the next appliance download: the mirror cuts it off
  // and is gone for `away` (connections refused), then comes back on the same port.
  void DropNetworkInApplianceDownload(std::chrono::milliseconds away) {
    away_after_cut_->store(away.count());
    cut_appliance_->store(1);
  }
  // Changes how long each second of the installer's waits between download attempts lasts.
  void SetDownloadWaitSecond(std::chrono::milliseconds second);
  // The mirror serves the next appliance download with one byte of its disk changed (under
  // the same ETag, as a server that changed the file but kept its validators would).
  void DamageApplianceOnce() { damage_appliance_->store(true); }
  // While this is on, the mirror sends half of the appliance and then holds the download
  // until it is turned off, sending only a byte now and then, so that the installer keeps
  // drawing its progress line.
  void HoldApplianceDownload(bool hold);
  // Waits (at most 30 s) until an appliance download is held half way; false otherwise.
  bool WaitForHeldApplianceDownload() { return hold_appliance_->WaitForStream(); }
  // The appliance image as the mirror serves it.
  const std::string& ApplianceImage() const { return *appliance_; }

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
  bool apple_silicon_ = false;
  bool under_sudo_ = false;
  bool without_virtualization_ = false;
  std::string installer_sha256_;
  // How many appliance downloads are still to be cut off; kEveryTime for all of them.
  static constexpr int kEveryTime = -1;
  std::chrono::milliseconds download_wait_second_;
  std::shared_ptr<std::atomic<int>> cut_appliance_;
  // How long the mirror goes away at the next cut, in milliseconds; 0 for not at all.
  std::shared_ptr<std::atomic<long long>> away_after_cut_;
  std::shared_ptr<std::atomic<bool>> damage_appliance_;
  std::shared_ptr<Gate> hold_appliance_;
  std::shared_ptr<const std::string> appliance_;
  testserver::HttpsServer mirror_;
  // Made after the mirror and so gone before it, as its tunnels lead there.
  std::unique_ptr<testserver::ProxyStandIn> mac_proxy_;
};

// Where the two files lie on their servers; the mirror serves them at the same paths.
inline constexpr const char* kInstallerPath = "/virtualbox/7.1.6/VirtualBox-7.1.6-167084-OSX.dmg";
inline constexpr const char* kAppliancePath = "/vbox/ovas/nebrix-amd64.ova";

}  // namespace sandbox

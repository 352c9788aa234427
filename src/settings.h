// Every fixed value of the installer: addresses, paths, digest, names and limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The VM name that the appliance image carries, and the architecture it is built for.
inline constexpr const char* VmName = "nebrix-amd64";
inline constexpr const char* Architecture = "amd64";
// The platform name shown in the installation stage's log lines.
inline constexpr const char* PlatformName = "darwin";

// Service names of the hosts entries, in the order they are written.
inline constexpr const char* ServiceNames[] = {"nebrix", "casdoor", "minio", "temporal",
                                               "registry"};

// Free space the root volume needs, in whole GiB.
inline constexpr std::uint64_t RequiredFreeGB = 30;

// Paths and addresses that the stages work with. The member defaults are the values the
// shipped program uses; tests and the sandbox build hand the stages other values.
struct Settings {
  // The volume whose free space is checked.
  std::string DiskPath = "/";

  // VirtualBox's application bundle and the tools directory inside it.
  std::string AppBundle = "/Applications/VirtualBox.app";
  std::string MacOSVBox = "/Applications/VirtualBox.app/Contents/MacOS";

  // The installer disk image: where it comes from, its digest, and where it mounts.
  std::string InstallerUrl =
      "https://download.virtualbox.org/virtualbox/7.1.6/VirtualBox-7.1.6-167084-OSX.dmg";
  std::string InstallerSha256 = "73f7f088c1c098e9f5fbddc6cb1a0d7b56b9a500a1f34db0bee4c07ec06064b4";
  std::string InstallerVolume = "/Volumes/VirtualBox";
  std::string InstallerPackage = "/Volumes/VirtualBox/VirtualBox.pkg";
  // Right after the installation, Spotlight or Finder often still hold the volume and its
  // detach fails as busy: it is tried this many times, this far apart.
  int DetachTries = 3;
  std::chrono::milliseconds DetachPause{2000};

  // The appliance image.
  std::string ApplianceUrl = "https://" NEBRIX_APPLIANCE_HOST "/vbox/ovas/nebrix-amd64.ova";

  // The system hosts file, and where the privileged append script is written.
  std::string HostsFile = "/etc/hosts";
  std::string TempDir = "/tmp";

  // Where the downloads are kept; empty means the directory of the running executable.
  std::string DownloadDir;

  // A file of trusted CA certificates for downloads; empty means the system's roots.
  std::string CaFile;

  // How long one second of the waits between attempts at a download lasts: a second in the
  // shipped program; tests and the sandbox's rehearsals shorten it.
  std::chrono::milliseconds DownloadWaitSecond{1000};

  // Whether the Mac has an Apple-silicon processor; empty means ask the system.
  std::optional<bool> AppleSilicon;
};

// The settings the driver runs with; each build of the driver links one definition.
const Settings& CurrentSettings();

// Every fixed value of the installer: addresses, paths, digest, names and limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The program's version: the release tag it was built from, or 0-dev (set by the build).
inline constexpr const char* ProgramVersion = NEBRIX_VERSION;
// What every request names as its client: the program's name and version; the client
// library's name and version follow it.
inline constexpr const char* UserAgentName = "nebrix-installer/" NEBRIX_VERSION;

// The VM name that the appliance image carries, and the architecture it is built for.
inline constexpr const char* VmName = "nebrix-amd64";
inline constexpr const char* Architecture = "amd64";
// The platform name shown in the installation stage's log lines.
inline constexpr const char* PlatformName = "darwin";

// Service names of the hosts entries, in the order they are written.
inline constexpr const char* ServiceNames[] = {"nebrix", "casdoor", "minio", "temporal",
                                               "registry"};

// The host-only network the appliance's adapters are attached to on VirtualBox 7 and later,
// where networks replace the classic host-only adapters: its name (a number is added when
// the name is taken), and the mask of the subnet it is made for around the appliance's
// address.
inline constexpr int HostOnlyNetworksSince = 7;
inline constexpr const char* HostOnlyNetworkName = "nebrix";
inline constexpr const char* HostOnlyNetmask = "255.255.255.0";
// The last host number of VirtualBox's own default host-only network, 192.168.56.1 to
// 192.168.56.199 (Main/xml/Settings.cpp, settings::HostOnlyNetwork), which leaves the
// addresses above it for fixed ones: a network made for the appliance ends its DHCP range
// there, or below the appliance's address (see PlanHostOnly in vbox/hostonly_plan.h).
inline constexpr std::uint32_t HostOnlyRangeEnd = 199;
// The error code (VBOX_E_INVALID_OBJECT_STATE) that VBoxManage's error details carry when it
// cannot change a VM because another session holds the VM's lock (Main's MachineImpl.cpp,
// Machine::lockMachine): the VM is running, paused, starting or stopping, or another program
// holds the lock for a moment (VirtualBox's window while it loads or saves the VM's settings,
// another VBoxManage command). The window gives the lock up as soon as it has loaded or saved
// them, so settings left open in it do not hold the VM. The text around it is in the user's
// language.
inline constexpr const char* VmLockedCode = "0x80bb0007";

// The folder that holds a settings file left by an interrupted import is renamed to its
// name with this added, for the local time of the rename ("YYYYMMDD-HHMMSS", a strftime
// format).
inline constexpr const char* LeftoverSuffix = "-interrupted-%Y%m%d-%H%M%S";
// On Ctrl-C (or SIGTERM, SIGHUP) during the import, how long the installer waits for
// VBoxManage to cancel the import and roll it back before it ends.
inline constexpr std::chrono::seconds ImportCancelWait{60};
// The locale variables that VBoxManage runs without, so that it writes UTF-8 (see
// VBoxManageCommand in vbox/vboxmanage.h).
inline constexpr const char* LocaleVariables[] = {"LC_ALL", "LC_CTYPE", "LANG"};

// The package inside the installer image, and the name of the directory it is attached on
// (in Settings::TempDir; mkdtemp fills in the X's).
inline constexpr const char* InstallerPackageName = "VirtualBox.pkg";
inline constexpr const char* MountPointTemplate = "nebrix-vbox-XXXXXX";

// In one attempt at a download over several connections, the most answers from another
// copy of the file (mirrors behind one address whose ETags differ) after which a connection
// that brought a part of the right copy no longer asks again.
inline constexpr int DifferingAnswers = 8;

// The copy of the log beside the program: its name, and its bound. A run that finds it over
// LogFileBound bytes first cuts it to its last whole lines within LogFileKeep bytes, so that
// it holds the last runs.
inline constexpr const char* LogFileName = "nebrix-installer.log";
inline constexpr std::uint64_t LogFileBound = std::uint64_t{1} << 20;
inline constexpr std::uint64_t LogFileKeep = std::uint64_t{512} << 10;

// How long an automatic proxy configuration's script (or discovery on the network, WPAD)
// may run for one address before the download goes on without it.
inline constexpr std::chrono::milliseconds PacTimeout{5000};
// The largest proxy auto-configuration file taken, as Chromium's PAC fetcher bounds it
// (kDefaultMaxResponseBytes in net/proxy_resolution/pac_file_fetcher_impl.cc): a larger one
// is not used.
inline constexpr std::size_t PacFileMaxBytes = std::size_t{1} << 20;

// Free space the root volume needs, in whole GiB.
inline constexpr std::uint64_t RequiredFreeGB = 30;

// The appliance image check: how much of the file it reads at a time, and what it holds at
// most of an archive that may be damaged or hostile.
inline constexpr std::size_t OvaReadBytes = std::size_t{1} << 20;
inline constexpr std::size_t OvaMaxManifestBytes = std::size_t{1} << 20;
inline constexpr std::size_t OvaMaxPaxHeaderBytes = std::size_t{64} << 10;
inline constexpr std::size_t OvaMaxNameBytes = 1024;
inline constexpr int OvaMaxFiles = 1024;
// How much of the .ovf descriptor is searched for its OVF version, which tells the kind of
// digest its manifest most likely uses.
inline constexpr std::size_t OvaDescriptorHeadBytes = std::size_t{16} << 10;

// Paths and addresses that the stages work with. The member defaults are the values the
// shipped program uses; tests and the sandbox build hand the stages other values.
struct Settings {
  // The volume whose free space is checked.
  std::string DiskPath = "/";

  // VirtualBox's application bundle and the tools directory inside it.
  std::string AppBundle = "/Applications/VirtualBox.app";
  std::string MacOSVBox = "/Applications/VirtualBox.app/Contents/MacOS";

  // The installer disk image: where it comes from and its digest. It is attached on a
  // fresh private directory in TempDir, never under /Volumes, where a volume of the same
  // name may already be.
  std::string InstallerUrl =
      "https://download.virtualbox.org/virtualbox/7.1.6/VirtualBox-7.1.6-167084-OSX.dmg";
  std::string InstallerSha256 = "73f7f088c1c098e9f5fbddc6cb1a0d7b56b9a500a1f34db0bee4c07ec06064b4";
  // Right after the installation, Spotlight or Finder often still hold the volume and its
  // detach fails as busy: it is tried this many times, this far apart.
  int DetachTries = 3;
  std::chrono::milliseconds DetachPause{2000};
  // A change to the VM that finds it locked (VmLockedCode) is tried this many more times, this
  // far apart, before the installer gives up on it with a warning: another program may hold
  // the lock for a moment only.
  int VmLockedRetries = 5;
  std::chrono::milliseconds VmLockedPause{1000};

  // The appliance image.
  std::string ApplianceUrl = "https://" NEBRIX_APPLIANCE_HOST "/vbox/ovas/nebrix-amd64.ova";

  // The system hosts file, and where the privileged append script and the installer
  // image's mount point go.
  std::string HostsFile = "/etc/hosts";
  std::string TempDir = "/tmp";

  // Where the downloads are kept; empty means the directory of the running executable.
  std::string DownloadDir;

  // A file of trusted CA certificates for downloads; empty means the system's roots.
  std::string CaFile;

  // The Mac's proxy settings as `scutil --proxy` prints them, read in place of the
  // system's; empty means ask the system. Only the sandbox build sets it.
  std::string SystemProxyFile;
  // How long the fetch of a proxy auto-configuration file by its address may take, from the
  // connection to the last byte; tests shorten it.
  std::chrono::milliseconds PacFetchTimeout{5000};
  // What a proxy auto-configuration script's FindProxyForURL returns for an address ("PROXY
  // a:8080; DIRECT"), given the script's text and the address, in place of the system's run
  // of it (CFNetwork); empty means the system runs it. Tests set it: Linux runs no script.
  std::function<std::string(const std::string& script, const std::string& url)> PacScriptAnswer;

  // How long one second of the waits between attempts at a download lasts: a second in the
  // shipped program; tests and the sandbox's rehearsals shorten it.
  std::chrono::milliseconds DownloadWaitSecond{1000};

  // A large download goes over several connections at once, each fetching a part of the
  // file: at most this many connections...
  int DownloadConnections = 4;
  // ...for a file of at least this many bytes...
  std::int64_t SeveralConnectionsFrom = std::int64_t{64} << 20;
  // ...split into parts of no fewer bytes than this.
  std::int64_t SmallestPart = std::int64_t{8} << 20;
  // The record of which parts are held is brought up to date once this many more bytes
  // are held, or this long after the last time, whichever comes first.
  std::int64_t RecordEveryBytes = std::int64_t{64} << 20;
  std::chrono::milliseconds RecordEvery{5000};
  // A connection whose answer brought nothing for this long, while others brought bytes,
  // gives its part over to a new connection...
  std::chrono::milliseconds HandOverAfter{3000};
  // ...and a connection with nothing left to take splits the part of a slower one, even
  // below SmallestPart, when that one would take longer than this to finish it.
  std::chrono::milliseconds SplitTailFrom{1000};
  // Each connection's pace is measured over windows this long; one that brought less than
  // 1/SlowShare of the best pace in its last window (a slow mirror behind the same address)
  // gives its part over to a new connection, when that saves time, at most SlowHandOvers
  // times in an attempt.
  std::chrono::milliseconds RateWindow{1000};
  int SlowShare = 8;
  int SlowHandOvers = 16;

  // Whether the Mac has an Apple-silicon processor; empty means ask the system.
  std::optional<bool> AppleSilicon;

  // Whether the Mac offers hardware virtualization (kern.hv_support); empty means ask the
  // system.
  std::optional<bool> HypervisorSupport;

  // Whether the program was started through sudo; empty means ask the process.
  std::optional<bool> UnderSudo;
};

// The settings the driver runs with; each build of the driver links one definition.
const Settings& CurrentSettings();

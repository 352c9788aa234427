// A pretend Mac for whole-installation rehearsals.
#include "machine.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "mirror_stream.h"
#include "ova_fixture.h"
#include "settings.h"
#include "utils/digest.h"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

// The hosts file a Mac comes with.
constexpr const char* kStockHosts =
    "##\n"
    "# Host Database\n"
    "#\n"
    "# localhost is used to configure the loopback interface\n"
    "# when the system is booting.  Do not change this entry.\n"
    "##\n"
    "127.0.0.1\tlocalhost\n"
    "255.255.255.255\tbroadcasthost\n"
    "::1             localhost\n";

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The machine keeps its mirror's port here, so that a later run finds the same addresses.
std::string PortFile(const std::string& root) { return root + "/.mirror/port"; }

// The port a machine laid out before had; 0 (any port) for a new machine or when unknown.
int KeptPort(const std::string& root, bool reopen) {
  if (!reopen) return 0;
  const std::string text = ReadText(PortFile(root));
  char* end = nullptr;
  const long port = std::strtol(text.c_str(), &end, 10);
  return end != text.c_str() && *end == '\n' && port > 0 && port < 65536 ? static_cast<int>(port)
                                                                         : 0;
}

// Deterministic filler: numbered lines until size bytes.
std::string Filler(const std::string& label, size_t size) {
  std::string out;
  out.reserve(size + 64);
  for (size_t line = 0; out.size() < size; ++line) {
    out += label + " block " + std::to_string(line) + "\n";
  }
  out.resize(size);
  return out;
}

}  // namespace

void Gate::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  holding_ = false;
}

void Gate::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = false;
  changed_.notify_all();
}

bool Gate::Held(std::chrono::milliseconds step) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!closed_) return false;
  holding_ = true;
  changed_.notify_all();
  return !changed_.wait_for(lock, step, [this] { return !closed_; });
}

bool Gate::WaitForStream() {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return holding_; });
}

Machine::Machine(std::string root, const std::string& installer_build, std::string standins,
                 MachineOptions options)
    : root_(std::move(root)),
      standins_(std::move(standins)),
      disk_path_(root_),
      download_wait_second_(options.download_wait_second),
      cut_appliance_(std::make_shared<std::atomic<int>>(0)),
      away_after_cut_(std::make_shared<std::atomic<long long>>(0)),
      damage_appliance_(std::make_shared<std::atomic<bool>>(false)),
      hold_appliance_(std::make_shared<Gate>()),
      // The mirror's authority stays with the machine: nothing is written outside root.
      mirror_(testserver::HttpsServer::Options{.ca_dir = root_ + "/.mirror",
                                               .port = KeptPort(root_, options.reopen)}) {
  WriteText(PortFile(root_), std::to_string(mirror_.port()) + "\n");
  for (const char* dir : {"/Applications", "/Volumes", "/etc", "/tmp", "/Users/nebrix/Downloads"}) {
    fs::create_directories(Path(dir));
  }
  if (!options.reopen) {
    WriteText(Path("/etc/hosts"), kStockHosts);
    // The VirtualBox that gets installed is 7.1.6, as on a real Mac: the appliance's adapter,
    // attached the classic way (the VBoxManage stand-in's default), has to be switched to a
    // host-only network.
    fs::create_directories(Path("/.standin"));
    WriteText(Path("/.standin/version"), "7.1.6r167084\n");
  }
  // The import's progress line moves for about two seconds when a person watches, and
  // takes a moment only otherwise.
  WriteText(Path("/.standin/import-pause"), options.slow_mirror ? "0.1\n" : "0.01\n");
  fs::copy_file(installer_build, Installer(), fs::copy_options::overwrite_existing);

  auto image =
      std::make_shared<const std::string>(Filler("VirtualBox disk image", options.installer_bytes));
  appliance_ = std::make_shared<const std::string>(
      testutil::OvaFixture("nebrix-amd64", {.disk_bytes = options.appliance_bytes}));
  const std::string image_copy = Path("/tmp/mirror-image");
  WriteText(image_copy, *image);
  utils::Result<std::string> digest = utils::FileSha256(image_copy);
  fs::remove(image_copy);
  if (digest.error) throw std::runtime_error(digest.error.text());
  installer_sha256_ = digest.value;

  mirror_.AddRoute(kInstallerPath, Streamer(image, options.slow_mirror, nullptr));
  // A connection of the mirror brings the appliance in about a quarter of a second, so the
  // installer has the time to open more. The mirror goes away at a cut when asked to; the
  // handler stops with the mirror.
  const auto appliance_size = static_cast<std::int64_t>(appliance_->size());
  std::int64_t appliance_rate = options.slow_mirror ? 0 : appliance_size * 4;
  if (options.appliance_seconds > 0) {
    // Each connection is capped alike: however the installer shares the file out among its
    // connections, they take at least the time asked.
    appliance_rate = std::max<std::int64_t>(
        1, appliance_size /
               (std::int64_t{Settings{}.DownloadConnections} * options.appliance_seconds));
  }
  auto away = away_after_cut_;
  auto down_until = std::make_shared<std::atomic<std::int64_t>>(0);
  auto go_away = [this, away, down_until] {
    const long long ms = away->exchange(0);
    if (ms > 0) {
      // The network drops: every connection goes with it, and new ones are refused.
      down_until->store((std::chrono::steady_clock::now() + std::chrono::milliseconds(ms))
                            .time_since_epoch()
                            .count());
      mirror_.GoAway(std::chrono::milliseconds(ms));
    }
  };
  mirror_.AddRoute(kAppliancePath,
                   Streamer(appliance_, options.slow_mirror, cut_appliance_, hold_appliance_,
                            damage_appliance_, appliance_rate, go_away, down_until));
  WriteSettings();
}

Machine::~Machine() { hold_appliance_->Open(); }

void Machine::HoldApplianceDownload(bool hold) {
  if (hold) {
    hold_appliance_->Close();
  } else {
    hold_appliance_->Open();
  }
}

void Machine::SetDownloadWaitSecond(std::chrono::milliseconds second) {
  download_wait_second_ = second;
  WriteSettings();
}

void Machine::WriteSettings() const {
  std::string conf = "# Settings of the sandbox installer: paths of the pretend machine.\n";
  auto set = [&conf](const char* key, const std::string& value) {
    conf += std::string(key) + "=" + value + "\n";
  };
  set("DiskPath", disk_path_);
  set("AppBundle", Path("/Applications/VirtualBox.app"));
  set("MacOSVBox", Path("/Applications/VirtualBox.app/Contents/MacOS"));
  set("InstallerUrl", mirror_.Url(kInstallerPath));
  set("InstallerSha256", installer_sha256_);
  set("ApplianceUrl", mirror_.Url(kAppliancePath));
  set("HostsFile", Path("/etc/hosts"));
  set("TempDir", Path("/tmp"));
  set("CaFile", mirror_.CaFile());
  set("AppleSilicon", apple_silicon_ ? "yes" : "no");
  set("UnderSudo", under_sudo_ ? "yes" : "no");
  set("HypervisorSupport", without_virtualization_ ? "no" : "yes");
  set("DownloadWaitSecond", std::to_string(download_wait_second_.count()));
  // The appliance, far smaller here than the real one, still goes over several connections,
  // in parts of a sixteenth of it and up; the installer image, smaller still, over one.
  set("SeveralConnectionsFrom", std::to_string(appliance_->size()));
  set("SmallestPart", std::to_string(appliance_->size() / 16));
  set("RecordEvery", "200");
  if (mac_proxy_) {
    set("SystemProxyFile", root_ + "/.standin/scutil-proxy");
  }
  WriteText(fs::path(Installer()).parent_path().string() + "/sandbox.conf", conf);
}

std::vector<std::string> Machine::Environment() const {
  const char* path = std::getenv("PATH");
  return {
      "PATH=" + standins_ + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
      "STANDIN_ROOT=" + root_,
      // The mirror is on loopback: no proxy of the surroundings may stand in between.
      "HTTPS_PROXY=",
      "https_proxy=",
      "HTTP_PROXY=",
      "http_proxy=",
      "NO_PROXY=127.0.0.1,localhost",
      "no_proxy=127.0.0.1,localhost",
  };
}

void Machine::SetDiskPath(const std::string& path) {
  disk_path_ = path;
  WriteSettings();
}

void Machine::SetAppleSilicon(bool apple_silicon) {
  apple_silicon_ = apple_silicon;
  WriteSettings();
}

void Machine::SetMacProxy(bool on) {
  mac_proxy_ = on ? std::make_unique<testserver::ProxyStandIn>() : nullptr;
  if (on) {
    fs::create_directories(root_ + "/.standin");
    WriteText(root_ + "/.standin/scutil-proxy", mac_proxy_->MacSettings());
  }
  WriteSettings();
}

std::vector<std::string> Machine::MacProxyRequests() const {
  return mac_proxy_ ? mac_proxy_->RequestLines() : std::vector<std::string>{};
}

void Machine::SetUnderSudo(bool under_sudo) {
  under_sudo_ = under_sudo;
  WriteSettings();
}

void Machine::SetWithoutVirtualization(bool without) {
  without_virtualization_ = without;
  WriteSettings();
}

void Machine::Fail(const std::string& call, bool fail) const {
  const std::string marker = root_ + "/.standin/fail-" + call;
  if (fail) {
    fs::create_directories(root_ + "/.standin");
    WriteText(marker, "");
  } else {
    fs::remove(marker);
  }
}

void Machine::CancelPromptFor(const std::string& text) const {
  fs::create_directories(root_ + "/.standin");
  WriteText(root_ + "/.standin/fail-osascript", text);
}

void Machine::HoldPromptFor(const std::string& text) const {
  fs::create_directories(root_ + "/.standin");
  WriteText(root_ + "/.standin/hold-osascript", text);
}

void Machine::ReleasePrompt() const { WriteText(root_ + "/.standin/release-osascript", ""); }

std::string Machine::Calls() const { return ReadText(root_ + "/.standin/calls.log"); }

std::string Machine::HostsText() const { return ReadText(Path("/etc/hosts")); }

int Machine::InstallerRequests() const { return mirror_.Hits(kInstallerPath); }

int Machine::ApplianceRequests() const { return mirror_.Hits(kAppliancePath); }

}  // namespace sandbox

// Whole installations of the sandbox build on a pretend Mac: a first run, a second run that
// finds everything done, runs that fail part way and the runs that resume them, a network
// that drops for a moment, a volume without enough room, two runs at once, and runs ended by
// a signal.
#include "machine.h"

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "net/parts/part_record.h"
#include "settings.h"
#include "standin_machine.h"
#include "test_util.h"
#include "utils/os_version.h"

namespace {

namespace fs = std::filesystem;

const char kEntries[] =
    "192.168.56.218 nebrix.example.com\n"
    "192.168.56.218 casdoor.example.com\n"
    "192.168.56.218 minio.example.com\n"
    "192.168.56.218 temporal.example.com\n"
    "192.168.56.218 registry.example.com\n";

// The UUID the VBoxManage stand-in gives the appliance's VM, the only one registered.
const std::string kVmUuid = testutil::StandinUuid(1);

class SandboxTest : public testing::Test {
 protected:
  SandboxTest() : machine_(dir_.path(), NEBRIX_SANDBOX_INSTALLER, NEBRIX_STANDINS_DIR, Small()) {}

  static sandbox::MachineOptions Small() {
    sandbox::MachineOptions options;
    options.installer_bytes = size_t{256} << 10;
    options.appliance_bytes = size_t{512} << 10;
    // The waits between download attempts: 10 ms for each second the installer names.
    options.download_wait_second = std::chrono::milliseconds(10);
    return options;
  }

  // One run of the installer as a user starts it, with nobody at the keyboard: the failure
  // prompt reads the end of its input at once.
  testutil::ChildRun Run() { return Finish(Start()); }
  testutil::StartedChild Start() {
    return testutil::StartChild({machine_.Installer()}, "", machine_.Path("/Users/nebrix"),
                                machine_.Environment());
  }
  // Waits for a run (at most 30 s: one that hangs is killed and fails the test).
  testutil::ChildRun Finish(const testutil::StartedChild& child) {
    const bool ended = WaitFor([&] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                 0 &&
             info.si_pid == child.pid;
    });
    if (!ended) {
      ADD_FAILURE() << "the run did not end";
      ::kill(child.pid, SIGKILL);
    }
    testutil::ChildRun run = testutil::WaitChild(child);
    run.err = testutil::StripTimestamps(run.err);
    // The launch is started and not waited for; its stand-in logs the call a moment later.
    if (run.exit_status == 0) {
      WaitFor([this] { return Calls().find("open -a VirtualBox\n") != std::string::npos; });
    }
    return run;
  }

  // Polls until done() holds, for at most 30 s; returns whether it did.
  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Starts a run and returns once the mirror holds its appliance download half way, part of
  // it is on disk, and the progress line shows it.
  testutil::StartedChild StartHeldInDownload() {
    machine_.HoldApplianceDownload(true);
    testutil::StartedChild child = Start();
    EXPECT_TRUE(machine_.WaitForHeldApplianceDownload());
    EXPECT_TRUE(WaitFor([&] {
      std::error_code ec;
      const std::string out = testutil::ReadFile(child.io->Join("out"));
      const size_t erased = out.rfind("\r\033[K");  // the end of the first download
      return erased != std::string::npos &&
             out.find("\rDownloaded: ", erased) != std::string::npos &&
             fs::file_size(Downloads("nebrix-amd64.ova.part"), ec) > 0 && !ec;
    }));
    return child;
  }

  // The calls since the last Forget, with the machine's root written as "ROOT".
  std::string Calls() const {
    std::string calls = machine_.Calls().substr(forgotten_);
    for (size_t at; (at = calls.find(machine_.root())) != std::string::npos;) {
      calls.replace(at, machine_.root().size(), "ROOT");
    }
    return calls;
  }
  void Forget() { forgotten_ = machine_.Calls().size(); }

  std::string Downloads(const std::string& name) const {
    return machine_.Path("/Users/nebrix/Downloads/" + name);
  }

  // The last line of an interrupted appliance download: what arrived, where it is kept.
  void ExpectKeptLine(const std::string& err) const {
    const size_t last = err.rfind('\n', err.size() - 2) + 1;
    const std::string line = err.substr(last);
    EXPECT_TRUE(line.starts_with("[WARN] Download stopped at ")) << err;
    EXPECT_NE(
        line.find(" of 0.50 MB; what arrived is kept in " + Downloads("nebrix-amd64.ova.part") +
                  ", and the next run carries on from there.\n"),
        std::string::npos)
        << line;
  }

  // Every line of want appears in log, in this order.
  static void ExpectInOrder(const std::string& log, const std::vector<std::string>& want) {
    size_t at = 0;
    for (const std::string& line : want) {
      size_t found = log.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\nin:\n"
                                          << log;
      at = found + line.size();
    }
  }

  testutil::TempDir dir_;
  sandbox::Machine machine_;
  size_t forgotten_ = 0;
};

TEST_F(SandboxTest, FirstRunInstallsEverything) {
  const std::string stock_hosts = machine_.HostsText();
  testutil::ChildRun run = Run();

  EXPECT_EQ(run.exit_status, 0) << run.err;
  const std::vector<std::string> log = {
      "[INFO] Detected architecture: amd64\n",
      "[INFO] Starting the OVA installation process...\n",
      "[INFO] The remaining space on disk ",
      "[INFO] Attempting to install VirtualBox for darwin...\n",
      "[INFO] Total size: 0.25 MB\n",
      "[INFO] Successfully downloaded 0.25 MB to ",
      "[INFO] Mounting installer DMG file...\n",
      "[INFO] Unmounting installer DMG file...\n",
      "[INFO] VirtualBox installation completed successfully.\n",
      "[INFO] Virtual machine 'nebrix-amd64' has not been imported.\n",
      "[INFO] Downloading OVA file from: https://127.0.0.1:",
      "[INFO] Downloading over 4 connections\n",
      "[INFO] Verified OVA file: 2 files match its manifest\n",
      "[INFO] Created the host-only network 'nebrix' for 192.168.56.0 with mask ",
      "255.255.255.0.\n",
      "[INFO] Switched network adapter 1 of the virtual machine to the host-only network ",
      "'nebrix'.\n",
      "[INFO] OVA file imported successfully.\n",
      "[INFO] Successfully added entries to hosts file with elevated privileges (macOS).\n",
      "[INFO] OVA installation process completed successfully.\n",
      "[INFO] Starting VirtualBox UI...\n",
      "[INFO] VirtualBox started successfully.\n",
      "[INFO] Double-click `nebrix-amd64` to start the virtual machine.\n",
  };
  ExpectInOrder(run.err, log);
  EXPECT_EQ(run.err.find("[ERROR]"), std::string::npos);
  // Two downloads: each ends in a full report and the erase; no failure prompt.
  ExpectInOrder(run.out, {"(100.0%)\r\033[K", "(100.0%)\r\033[K"});
  EXPECT_EQ(run.out.find("Press Enter"), std::string::npos);

  const std::vector<std::string> calls = {
      "hdiutil attach -nobrowse -readonly -mountpoint ROOT/tmp/nebrix-vbox-",
      " ROOT/Users/nebrix/Downloads/VirtualBox-7.1.6-167084-OSX.dmg\n",
      "osascript -e do shell script \"installer -pkg 'ROOT/tmp/nebrix-vbox-",
      "/VirtualBox.pkg' -target /\" with administrator privileges\n",
      "installer -pkg ROOT/tmp/nebrix-vbox-",
      "/VirtualBox.pkg -target /\n",
      "hdiutil detach ROOT/tmp/nebrix-vbox-",
      "VBoxManage list vms\n",
      "VBoxManage import ROOT/Users/nebrix/Downloads/nebrix-amd64.ova -n\n",
      "VBoxManage import ROOT/Users/nebrix/Downloads/nebrix-amd64.ova\n",
      "VBoxManage list vms\n",
      "VBoxManage --version\n",
      "VBoxManage list vms\n",
      "VBoxManage showvminfo " + kVmUuid + " --machinereadable\n",
      "VBoxManage list hostonlynets\n",
      "VBoxManage hostonlynet add --name nebrix --netmask 255.255.255.0 --lower-ip 192.168.56.1 ",
      "--upper-ip 192.168.56.199\n",
      "VBoxManage modifyvm " + kVmUuid + " --nic1 hostonlynet --host-only-net1 nebrix\n",
      "osascript -e do shell script \"bash ROOT/tmp/",
      "open -a VirtualBox\n",
  };
  ExpectInOrder(Calls(), calls);
  EXPECT_EQ(machine_.HostsText(), stock_hosts + kEntries);
  EXPECT_TRUE(fs::is_directory(machine_.Path("/Applications/VirtualBox.app")));
  EXPECT_FALSE(fs::exists(machine_.Path("/Volumes/VirtualBox")));
  EXPECT_TRUE(fs::is_regular_file(Downloads("VirtualBox-7.1.6-167084-OSX.dmg")));
  EXPECT_TRUE(fs::is_regular_file(Downloads("nebrix-amd64.ova")));
  EXPECT_TRUE(fs::is_empty(machine_.Path("/tmp")));
  EXPECT_EQ(machine_.InstallerRequests(), 1);
  EXPECT_GE(machine_.ApplianceRequests(), 4);
}

TEST_F(SandboxTest, SecondRunFindsEverythingDone) {
  const testutil::ChildRun first = Run();
  ASSERT_EQ(first.exit_status, 0);
  const std::string hosts = machine_.HostsText();
  const int appliance_asked = machine_.ApplianceRequests();
  Forget();

  testutil::ChildRun run = Run();

  EXPECT_EQ(run.exit_status, 0) << run.err;
  ExpectInOrder(run.err, {
                             "[INFO] VirtualBox is already installed.\n",
                             "[INFO] VirtualBox installation completed successfully.\n",
                             "[INFO] Virtual machine 'nebrix-amd64' is already imported.\n",
                             "[INFO] The virtual machine has already been imported.\n",
                             "[INFO] No new entries to add to the hosts file.\n",
                             "[INFO] Double-click `nebrix-amd64` to start the virtual machine.\n",
                         });
  EXPECT_EQ(run.out, "");
  // The VM's adapter is on the host-only network now: it is read, and left alone.
  EXPECT_EQ(run.err.find("host-only network"), std::string::npos) << run.err;
  EXPECT_EQ(Calls(),
            "VBoxManage list vms\nVBoxManage --version\nVBoxManage list vms\n"
            "VBoxManage showvminfo " +
                kVmUuid +
                " --machinereadable\nVBoxManage list hostonlynets\n"
                "open -a VirtualBox\n");
  EXPECT_EQ(machine_.HostsText(), hosts);
  EXPECT_EQ(machine_.InstallerRequests(), 1);
  EXPECT_EQ(machine_.ApplianceRequests(), appliance_asked);
  // Both runs' log lines, and only those, are in the file beside the program, each run's
  // after its header, which the terminal did not show.
  const std::string header = "==== nebrix-installer " + std::string(ProgramVersion) + ", " +
                             utils::OsVersion() + ", no arguments\n";
  EXPECT_EQ(testutil::StripTimestamps(testutil::ReadFile(Downloads("nebrix-installer.log"))),
            header + first.err + header + run.err);
}

// A run that fails part way, then a run that goes on from where it stopped.
struct ResumeCase {
  const char* name;
  std::function<void(sandbox::Machine&, bool)> fault;  // on before the first run, off after
  std::string error;                                   // the first run's error line
  std::vector<std::string> second_run;                 // what the second run logs, in order
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class SandboxResumeTest : public SandboxTest, public testing::WithParamInterface<ResumeCase> {};

TEST_P(SandboxResumeTest, NextRunCompletes) {
  const ResumeCase& c = GetParam();
  const std::string stock_hosts = machine_.HostsText();

  c.fault(machine_, true);
  testutil::ChildRun failed = Run();
  EXPECT_EQ(failed.exit_status, 1);
  ExpectInOrder(failed.err, {c.error});
  EXPECT_NE(failed.out.find("\nPress Enter to exit ...\n"), std::string::npos);
  EXPECT_EQ(failed.err.find("Double-click"), std::string::npos);
  EXPECT_EQ(machine_.HostsText(), stock_hosts);
  // No hosts script is left behind (a failed detach leaves the image's mount point).
  for (const auto& entry : fs::directory_iterator(machine_.Path("/tmp"))) {
    EXPECT_TRUE(entry.path().filename().string().starts_with("nebrix-vbox-")) << entry.path();
  }

  c.fault(machine_, false);
  testutil::ChildRun resumed = Run();
  EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
  ExpectInOrder(resumed.err, c.second_run);
  EXPECT_EQ(machine_.HostsText(), stock_hosts + kEntries);
  EXPECT_TRUE(fs::is_regular_file(Downloads("nebrix-amd64.ova")));
  EXPECT_FALSE(fs::exists(Downloads("nebrix-amd64.ova.part")));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SandboxResumeTest,
    testing::Values(
        ResumeCase{"ApplianceDownloadCut",
                   [](sandbox::Machine& m, bool on) { m.CutApplianceDownload(on); },
                   "[ERROR] failed to download OVA file: failed to download OVA file: failed to "
                   "copy file to target file: ",
                   {"[INFO] VirtualBox is already installed.\n",
                    "[INFO] Downloading OVA file from: ", "[INFO] Resuming download at ",
                    "[INFO] Successfully downloaded ", "[INFO] OVA file imported successfully.\n",
                    "[INFO] Double-click `nebrix-amd64` to start the virtual machine.\n"}},
        ResumeCase{"HostsPromptCancelled",
                   [](sandbox::Machine& m, bool on) {
                     if (on) {
                       m.CancelPromptFor("bash ");
                     } else {
                       m.Fail("osascript", false);
                     }
                   },
                   "[ERROR] failed to update hosts file: failed to execute osascript: execution "
                   "error: User canceled. (-128)\n - exit status 1\n",
                   {"[INFO] VirtualBox is already installed.\n",
                    "[INFO] The virtual machine has already been imported.\n",
                    "[INFO] Successfully added entries to hosts file with elevated privileges "
                    "(macOS).\n",
                    "[INFO] Double-click `nebrix-amd64` to start the virtual machine.\n"}},
        ResumeCase{
            "DetachFails",
            [](sandbox::Machine& m, bool on) { m.Fail("hdiutil-detach", on); },
            "[ERROR] failed to unmount DMG file:\nOutput: \nError: exit status 1\n",
            {"[INFO] VirtualBox is already installed.\n",
             "[INFO] Downloading OVA file from: ", "[INFO] OVA file imported successfully.\n",
             "[INFO] Double-click `nebrix-amd64` to start the virtual machine.\n"}}),
    [](const testing::TestParamInfo<ResumeCase>& info) { return info.param.name; });

// A server that sends a damaged appliance: the run removes it and imports nothing, and the
// next run fetches it again and imports it.
TEST_F(SandboxTest, DamagedApplianceIsRemovedAndFetchedAgain) {
  machine_.DamageApplianceOnce();
  testutil::ChildRun damaged = Run();

  EXPECT_EQ(damaged.exit_status, 1);
  ExpectInOrder(damaged.err,
                {"[INFO] Downloading OVA file from: ", "[INFO] Successfully downloaded ",
                 "[ERROR] failed to verify OVA file: nebrix-amd64-disk001.vmdk: SHA256 digest is ",
                 ", its manifest says ", "; the file was removed\n"});
  EXPECT_EQ(Calls().find("VBoxManage import"), std::string::npos);
  EXPECT_FALSE(fs::exists(Downloads("nebrix-amd64.ova")));
  EXPECT_FALSE(fs::exists(Downloads("nebrix-amd64.ova.part")));
  EXPECT_FALSE(fs::exists(Downloads("nebrix-amd64.ova.part.info")));
  const int asked = machine_.ApplianceRequests();

  testutil::ChildRun next = Run();

  EXPECT_EQ(next.exit_status, 0) << next.err;
  ExpectInOrder(next.err, {"[INFO] Downloading OVA file from: ",
                           "[INFO] Verified OVA file: 2 files match its manifest\n",
                           "[INFO] OVA file imported successfully.\n"});
  EXPECT_NE(Calls().find("VBoxManage import ROOT/Users/nebrix/Downloads/nebrix-amd64.ova\n"),
            std::string::npos);
  EXPECT_GT(machine_.ApplianceRequests(), asked);
  EXPECT_EQ(testutil::ReadFile(Downloads("nebrix-amd64.ova")), machine_.ApplianceImage());
}

// An Apple-silicon Mac, a Mac without hardware virtualization, or a run started through
// sudo, stops before anything is fetched or changed.
TEST_F(SandboxTest, StopsBeforeItTouchesAnything) {
  struct Case {
    const char* name;
    void (sandbox::Machine::*set)(bool);
    std::string error;
  } cases[] = {
      {"Apple silicon", &sandbox::Machine::SetAppleSilicon,
       "[ERROR] this Mac has an Apple-silicon processor, but the Nebrix appliance runs on Intel "
       "Macs only; nothing was changed\n"},
      {"no hardware virtualization", &sandbox::Machine::SetWithoutVirtualization,
       "[ERROR] this Mac cannot run virtual machines: its hardware virtualization is not "
       "available (kern.hv_support is 0); on a Mac that is itself a virtual machine, turn on "
       "nested virtualization for it in its host; nothing was changed\n"},
      {"under sudo", &sandbox::Machine::SetUnderSudo,
       "[ERROR] run the installer without sudo: it asks for your password when it needs it, and "
       "under sudo the appliance would be registered for the root user instead of you\n"},
  };
  const auto tree = [this] {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(machine_.root())) {
      // The copy of the log is the installer's own.
      if (entry.path().filename() != "nebrix-installer.log") {
        entries.push_back(entry.path().string());
      }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  for (const Case& c : cases) {
    (machine_.*c.set)(true);
    fs::remove(Downloads("nebrix-installer.log"));
    const std::vector<std::string> before = tree();
    const std::string hosts = machine_.HostsText();

    testutil::ChildRun run = Run();

    EXPECT_EQ(run.exit_status, 1) << c.name;
    EXPECT_EQ(run.err,
              "[INFO] Detected architecture: amd64\n"
              "[INFO] Selected VM name: nebrix-amd64\n"
              "[INFO] Starting the OVA installation process...\n" +
                  c.error)
        << c.name;
    EXPECT_EQ(run.out, "\nPress Enter to exit ...\n") << c.name;
    EXPECT_EQ(Calls(), "") << c.name;
    EXPECT_EQ(machine_.InstallerRequests(), 0) << c.name;
    EXPECT_EQ(machine_.ApplianceRequests(), 0) << c.name;
    EXPECT_EQ(tree(), before) << c.name;
    EXPECT_EQ(machine_.HostsText(), hosts) << c.name;
    // Under sudo, not even the log file: root's would keep the user's next runs out.
    EXPECT_EQ(fs::exists(Downloads("nebrix-installer.log")),
              c.set != &sandbox::Machine::SetUnderSudo)
        << c.name;
    (machine_.*c.set)(false);
  }
}

TEST_F(SandboxTest, SmallVolumeStopsAtTheFirstStage) {
  const std::string volume = machine_.Path("/small-volume");
  fs::create_directories(volume);
  if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  }
  machine_.SetDiskPath(volume);

  testutil::ChildRun run = Run();
  ::umount(volume.c_str());

  EXPECT_EQ(run.exit_status, 1);
  ExpectInOrder(run.err, {
                             "[INFO] Checking available disk space...\n",
                             "[INFO] The remaining space on disk " + volume +
                                 " is 0 GB, which does not meet the requirement (>= 30 GB).\n",
                             "[ERROR] disk space it not enough\n",
                         });
  EXPECT_EQ(run.err.find("Installing VirtualBox"), std::string::npos);
  EXPECT_EQ(run.out, "\nPress Enter to exit ...\n");
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(machine_.InstallerRequests(), 0);
}

// Without a HypervisorSupport line the sandbox build asks the system, as the shipped program
// does; where kern.hv_support cannot be read (Linux has none) the run goes on and says
// nothing of it. The run stops at the first stage, on a volume that does not exist.
TEST_F(SandboxTest, UnreadableVirtualizationSupportSaysNothing) {
  const std::string missing = machine_.Path("/no-such-volume");
  machine_.SetDiskPath(missing);
  const std::string conf = fs::path(machine_.Installer()).parent_path().string() + "/sandbox.conf";
  std::string settings = testutil::ReadFile(conf);
  const std::string key = "HypervisorSupport=yes\n";
  ASSERT_NE(settings.find(key), std::string::npos);
  settings.erase(settings.find(key), key.size());
  testutil::WriteFile(conf, settings);

  testutil::ChildRun run = Run();

  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err,
            "[INFO] Detected architecture: amd64\n"
            "[INFO] Selected VM name: nebrix-amd64\n"
            "[INFO] Starting the OVA installation process...\n"
            "[INFO] Detected macOS. Using disk path: " +
                missing +
                "\n"
                "[INFO] Checking available disk space...\n"
                "[ERROR] failed to get disk usage: No such file or directory\n");
  EXPECT_EQ(run.out, "\nPress Enter to exit ...\n");
}

}  // namespace

namespace {

// VirtualBox's machine folder on a volume of its own (an external disk): its free space is
// checked before the import, as the first stage checks the root volume's. Without room the
// run stops before the import; with room it imports.
TEST_F(SandboxTest, MachineFolderOnAnotherVolumeNeedsRoomToo) {
  struct Case {
    const char* name;
    const char* size;
    std::string space;
    int exit_status;
  } cases[] = {
      {"without room", "size=16m", " is 0 GB, which does not meet the requirement (>= 30 GB).\n",
       1},
      {"with room", "size=40g", " is 40 GB.\n", 0},
  };
  const std::string folder = machine_.Path("/Users/nebrix/VirtualBox VMs");
  for (const Case& c : cases) {
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, c.size) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    Forget();
    testutil::ChildRun run = Run();
    ::umount(folder.c_str());

    EXPECT_EQ(run.exit_status, c.exit_status) << c.name << run.err;
    std::vector<std::string> lines = {
        "[INFO] Verified OVA file: 2 files match its manifest\n",
        "[INFO] The remaining space on disk " + folder + c.space,
    };
    lines.push_back(c.exit_status == 0 ? "[INFO] Importing VBox OVA file from path: "
                                       : "[ERROR] disk space it not enough\n");
    ExpectInOrder(run.err, lines);
    EXPECT_EQ(Calls().find("VBoxManage import ROOT/Users/nebrix/Downloads/nebrix-amd64.ova\n") !=
                  std::string::npos,
              c.exit_status == 0)
        << c.name << Calls();
  }
}

TEST_F(SandboxTest, SecondRunAtTheSameTimeStopsBeforeItTouchesAnything) {
  testutil::StartedChild first = StartHeldInDownload();
  Forget();

  testutil::ChildRun second = Run();

  EXPECT_EQ(second.exit_status, 1);
  ExpectInOrder(second.err, {"[INFO] Starting the OVA installation process...\n",
                             "[ERROR] another run of the installer is already in progress in " +
                                 machine_.Path("/Users/nebrix/Downloads") + "\n"});
  EXPECT_EQ(second.err.find("Checking available disk space"), std::string::npos);
  EXPECT_EQ(second.out, "\nPress Enter to exit ...\n");
  EXPECT_EQ(Calls(), "");
  // The first run's connections to the mirror are all there is of the appliance.
  EXPECT_EQ(machine_.InstallerRequests(), 1);

  machine_.HoldApplianceDownload(false);
  testutil::ChildRun first_run = Finish(first);
  EXPECT_EQ(first_run.exit_status, 0) << first_run.err;
  EXPECT_EQ(testutil::ReadFile(Downloads("nebrix-amd64.ova")), machine_.ApplianceImage());
  EXPECT_FALSE(fs::exists(Downloads("nebrix-amd64.ova.part")));
}

TEST_F(SandboxTest, RunKilledMidDownloadLeavesNoLockBehind) {
  testutil::StartedChild first = StartHeldInDownload();
  // Killed once the record beside the partial file lists what arrived.
  EXPECT_TRUE(WaitFor([&] {
    return testutil::ReadFile(Downloads("nebrix-amd64.ova.part.info")).find("\nheld 0-") !=
           std::string::npos;
  }));
  ::kill(first.pid, SIGKILL);
  testutil::ChildRun killed = Finish(first);
  machine_.HoldApplianceDownload(false);
  ASSERT_EQ(killed.term_signal, SIGKILL);
  EXPECT_TRUE(fs::exists(Downloads("nebrix-amd64.ova.part")));
  EXPECT_TRUE(fs::exists(Downloads("nebrix-amd64.ova.part.info")));

  testutil::ChildRun next = Run();

  EXPECT_EQ(next.exit_status, 0) << next.err;
  EXPECT_EQ(next.err.find("[ERROR]"), std::string::npos);
  // The second run carries on from what the first one kept.
  EXPECT_NE(next.err.find("[INFO] Resuming download at "), std::string::npos) << next.err;
  EXPECT_EQ(testutil::ReadFile(Downloads("nebrix-amd64.ova")), machine_.ApplianceImage());
  EXPECT_FALSE(fs::exists(Downloads("nebrix-amd64.ova.part")));
  EXPECT_FALSE(fs::exists(Downloads("nebrix-amd64.ova.part.info")));
  EXPECT_TRUE(fs::is_empty(machine_.Path("/tmp")));
}

// The machine keeps its mirror's port in its folder. Taken up again while something else
// holds that port (here the machine itself), it moves to another port and keeps that one.
TEST_F(SandboxTest, ReopenedMachineMovesToAFreePort) {
  const std::string port_file = machine_.Path("/.mirror/port");
  EXPECT_EQ(testutil::ReadFile(port_file), std::to_string(machine_.MirrorPort()) + "\n");
  sandbox::MachineOptions options = Small();
  options.reopen = true;
  sandbox::Machine again(dir_.path(), NEBRIX_SANDBOX_INSTALLER, NEBRIX_STANDINS_DIR, options);
  EXPECT_NE(again.MirrorPort(), machine_.MirrorPort());
  EXPECT_EQ(testutil::ReadFile(port_file), std::to_string(again.MirrorPort()) + "\n");
  testutil::ChildRun run = Run();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_GT(again.ApplianceRequests(), 0);
  EXPECT_EQ(machine_.ApplianceRequests(), 0);
}

TEST_F(SandboxTest, InterruptedDownloadKeepsWhatArrivedAndErasesTheProgressLine) {
  testutil::StartedChild child = StartHeldInDownload();
  ::kill(child.pid, SIGINT);
  testutil::ChildRun run = Finish(child);
  machine_.HoldApplianceDownload(false);

  EXPECT_EQ(run.term_signal, SIGINT) << run.err;
  EXPECT_TRUE(run.out.ends_with("\r\033[K")) << run.out;
  EXPECT_EQ(run.err.find("[ERROR]"), std::string::npos);
  ExpectKeptLine(run.err);
  EXPECT_GT(fs::file_size(Downloads("nebrix-amd64.ova.part")), 0u);
  EXPECT_TRUE(fs::exists(Downloads("nebrix-amd64.ova.part.info")));
  EXPECT_FALSE(fs::exists(Downloads("nebrix-amd64.ova")));
  EXPECT_TRUE(fs::is_empty(machine_.Path("/tmp")));
}

TEST_F(SandboxTest, ApplianceCutOnceStillCompletesInOneRun) {
  machine_.CutApplianceDownloadOnce();

  testutil::ChildRun run = Run();

  EXPECT_EQ(run.exit_status, 0) << run.err;
  // One of the connections is cut: the others take its part on, with no attempt lost.
  ExpectInOrder(run.err, {"[INFO] Downloading OVA file from: ", "[INFO] Total size: 0.50 MB\n",
                          "[INFO] Downloading over 4 connections\n",
                          "[INFO] Successfully downloaded 0.50 MB to ",
                          "[INFO] OVA file imported successfully.\n",
                          "[INFO] Double-click `nebrix-amd64` to start the virtual machine.\n"});
  EXPECT_EQ(run.err.find("[ERROR]"), std::string::npos);
  EXPECT_EQ(run.err.find("[WARN]"), std::string::npos);
  EXPECT_EQ(run.out.find("Press Enter"), std::string::npos);
  EXPECT_GE(machine_.ApplianceRequests(), 5);
  EXPECT_EQ(testutil::ReadFile(Downloads("nebrix-amd64.ova")), machine_.ApplianceImage());
  EXPECT_FALSE(fs::exists(Downloads("nebrix-amd64.ova.part")));
  EXPECT_FALSE(fs::exists(Downloads("nebrix-amd64.ova.part.info")));
}

// The network drops in the middle of the appliance and is back 3 s later: the attempts made
// while the mirror is away are refused and tried again, and the same run completes.
TEST_F(SandboxTest, MirrorAwayForAMomentStillCompletesInOneRun) {
  // The attempts after the cut start 0.6, 1.8 and 4.2 s later: two find the mirror away.
  machine_.SetDownloadWaitSecond(std::chrono::milliseconds(600));
  machine_.DropNetworkInApplianceDownload(std::chrono::seconds(3));

  testutil::ChildRun run = Run();

  EXPECT_EQ(run.exit_status, 0) << run.err;
  // The drop cuts every connection of the appliance download at once.
  ExpectInOrder(
      run.err,
      {"[INFO] Total size: 0.50 MB\n", "[INFO] Downloading over 4 connections\n",
       "[WARN] Download interrupted at ", "; trying again in 1 s (attempt 2 of 5)\n",
       "[WARN] Download interrupted at ", "connect", "; trying again in 2 s (attempt 3 of 5)\n",
       "[WARN] Download interrupted at ", "connect", "; trying again in 4 s (attempt 4 of 5)\n",
       "[INFO] Resuming download at ", "[INFO] Successfully downloaded 0.50 MB to ",
       "[INFO] OVA file imported successfully.\n"});
  EXPECT_EQ(run.err.find("[ERROR]"), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(Downloads("nebrix-amd64.ova")), machine_.ApplianceImage());
  EXPECT_FALSE(fs::exists(Downloads("nebrix-amd64.ova.part")));
}

// Ctrl-C while the installer waits to try a cut download again ends it as during the
// download: what arrived stays for the next run.
TEST_F(SandboxTest, InterruptedWaitKeepsWhatArrived) {
  machine_.SetDownloadWaitSecond(std::chrono::seconds(30));
  machine_.CutApplianceDownload(true);
  testutil::StartedChild child = Start();
  ASSERT_TRUE(WaitFor([&] {
    return testutil::ReadFile(child.io->Join("err")).find("; trying again in 1 s") !=
           std::string::npos;
  }));

  ::kill(child.pid, SIGINT);
  testutil::ChildRun run = Finish(child);

  EXPECT_EQ(run.term_signal, SIGINT) << run.err;
  EXPECT_TRUE(run.out.ends_with("\r\033[K")) << run.out;
  EXPECT_EQ(run.err.find("[ERROR]"), std::string::npos);
  ExpectKeptLine(run.err);
  EXPECT_FALSE(fs::exists(Downloads("nebrix-amd64.ova")));
  // The record lists the ranges held, and the partial file holds the appliance's bytes there.
  utils::Result<net::PartRecord> record =
      net::ReadPartRecord(Downloads("nebrix-amd64.ova.part.info"));
  ASSERT_FALSE(record.error) << record.error.text();
  ASSERT_TRUE(record.value.held);
  EXPECT_GT(net::SpanBytes(*record.value.held), 0);
  const std::string part = testutil::ReadFile(Downloads("nebrix-amd64.ova.part"));
  for (const net::Span& held : *record.value.held) {
    const auto first = static_cast<size_t>(held.first);
    const auto size = static_cast<size_t>(held.size());
    EXPECT_TRUE(part.substr(first, size) == machine_.ApplianceImage().substr(first, size))
        << held.first << "-" << held.end;
  }
}

// Ctrl-C, SIGTERM or SIGHUP (a closed terminal) during the import: the installer passes one
// SIGINT to VBoxManage, which runs in a process group of its own, lets it cancel the import
// and roll it back (which takes the stand-in about a second), and only then ends by the signal.
// The appliance file stays, no VM folder is left behind, and the next run imports.
class SandboxImportInterruptTest : public SandboxTest, public testing::WithParamInterface<int> {};

TEST_P(SandboxImportInterruptTest, WaitsForTheToolToRollBack) {
  const int signal_number = GetParam();
  const std::string hold = machine_.Path("/.standin/hold-import");
  const std::string vm_folder = machine_.Path("/Users/nebrix/VirtualBox VMs/nebrix-amd64");
  testutil::WriteFile(hold, "");
  testutil::StartedChild child = Start();
  ASSERT_TRUE(WaitFor([&] {
    return testutil::ReadFile(child.io->Join("out")).find("\rImporting: 50%") != std::string::npos;
  }));
  EXPECT_TRUE(fs::exists(vm_folder));

  ::kill(child.pid, signal_number);
  testutil::ChildRun run = Finish(child);
  fs::remove(hold);

  EXPECT_EQ(run.term_signal, signal_number) << run.err;
  EXPECT_TRUE(fs::exists(machine_.Path("/.standin/import-rolled-back")));
  EXPECT_FALSE(fs::exists(vm_folder));
  EXPECT_TRUE(run.out.ends_with("\rImporting: 50%\r\033[K")) << run.out;
  EXPECT_EQ(run.err.find("[ERROR]"), std::string::npos) << run.err;
  // The run's last lines say what it waits for, and that the wait is over.
  EXPECT_TRUE(run.err.ends_with(
      "[INFO] This will take several minutes, please wait...\n"
      "[WARN] Interrupted: VirtualBox is undoing the import; waiting for it to finish (at most "
      "60 s)\n"
      "[WARN] VirtualBox has undone the import. The appliance file is kept, and the next run "
      "imports it again.\n"))
      << run.err;
  EXPECT_EQ(testutil::ReadFile(Downloads("nebrix-amd64.ova")), machine_.ApplianceImage());
  const int appliance_asked = machine_.ApplianceRequests();

  testutil::ChildRun next = Run();
  EXPECT_EQ(next.exit_status, 0) << next.err;
  EXPECT_EQ(next.err.find("interrupted import left"), std::string::npos) << next.err;
  // The appliance kept is imported; it is not fetched again.
  EXPECT_EQ(machine_.ApplianceRequests(), appliance_asked);
}

INSTANTIATE_TEST_SUITE_P(Signals, SandboxImportInterruptTest,
                         testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == SIGINT    ? "CtrlC"
                                  : info.param == SIGTERM ? "TERM"
                                                          : "HUP";
                         });

TEST_F(SandboxTest, InterruptedPasswordPromptLeavesNoScript) {
  const std::string stock_hosts = machine_.HostsText();
  machine_.HoldPromptFor("bash ");
  testutil::StartedChild child = Start();
  ASSERT_TRUE(WaitFor([this] {
    return Calls().find("osascript -e do shell script \"bash ROOT/tmp/") != std::string::npos;
  }));
  EXPECT_FALSE(fs::is_empty(machine_.Path("/tmp")));  // the script, while the prompt is up

  ::kill(child.pid, SIGINT);
  testutil::ChildRun run = Finish(child);
  machine_.ReleasePrompt();
  EXPECT_TRUE(
      WaitFor([this] { return Calls().find("osascript released\n") != std::string::npos; }));

  EXPECT_EQ(run.term_signal, SIGINT) << run.err;
  EXPECT_TRUE(fs::is_empty(machine_.Path("/tmp")));
  EXPECT_EQ(machine_.HostsText(), stock_hosts);
}

}  // namespace

namespace {

// A Mac whose proxy settings name a secure web proxy: both downloads go through it, and the
// log says so once for each.
TEST_F(SandboxTest, DownloadsThroughTheMacsProxy) {
  machine_.SetMacProxy(true);
  testutil::ChildRun run = Run();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  const std::string line = "[INFO] Connecting to 127.0.0.1 through the proxy http://127.0.0.1:";
  const std::string from = " (from the Mac's proxy settings)\n";
  ExpectInOrder(run.err, {line, from, "[INFO] Total size: 0.25 MB\n", line, from,
                          "[INFO] Successfully downloaded 0.50 MB to "});
  size_t lines = 0;
  for (size_t at = run.err.find(line); at != std::string::npos; at = run.err.find(line, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2U) << run.err;
  const std::vector<std::string> requests = machine_.MacProxyRequests();
  EXPECT_GE(requests.size(), 2U);
  for (const std::string& request : requests) {
    EXPECT_EQ(request, "CONNECT 127.0.0.1:" + std::to_string(machine_.MirrorPort()) + " HTTP/1.1");
  }
  EXPECT_EQ(machine_.InstallerRequests(), 1);
}

}  // namespace

// Tests for the appliance import stage, with the VBoxManage stand-in in VirtualBox's place.
#include "vbox/import.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "https_server.h"
#include "net/part_record.h"
#include "ova_fixture.h"
#include "standin_machine.h"
#include "test_util.h"
#include "vbox/leftover.h"

namespace {

// Runs the stage with the log captured (and the progress lines kept off the test's output);
// returns the error and leaves the log in log, and what went to standard output in out.
utils::Error RunStage(const Settings& settings, std::string& log, std::string* out = nullptr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  utils::Error error = vbox::ImportVBoxOva(settings, "192.168.56.218");
  log = testutil::StripTimestamps(testing::internal::GetCapturedStderr());
  const std::string printed = testing::internal::GetCapturedStdout();
  if (out != nullptr) *out = printed;
  return error;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The network step's calls when it finds the appliance's VM as the nth listed VM: up to
// reading its adapters, and all of them for a VM just imported, whose one classic host-only
// adapter is switched to a new host-only network.
std::string StepReads(int n) {
  return "VBoxManage --version\nVBoxManage list vms\nVBoxManage showvminfo " +
         testutil::StandinUuid(n) + " --machinereadable\n";
}
std::string StepSwitches(int n) {
  return StepReads(n) +
         "VBoxManage list hostonlynets\n"
         "VBoxManage hostonlynet add --name nebrix --netmask 255.255.255.0 --lower-ip "
         "192.168.56.0 --upper-ip 192.168.56.0\n"
         "VBoxManage modifyvm " +
         testutil::StandinUuid(n) + " --nic1 hostonlynet --host-only-net1 nebrix\n";
}
const char kStepSwitchesLog[] =
    "[INFO] Created the host-only network 'nebrix' for 192.168.56.0 with mask 255.255.255.0.\n"
    "[INFO] Switched network adapter 1 of the virtual machine to the host-only network "
    "'nebrix'.\n";

// A machine with VirtualBox installed, whose appliance file already sits in the download
// directory, so the stage never fetches (the address leads nowhere).
struct AppliancePresent {
  testutil::StandinMachine machine;
  std::string ova = machine.settings.DownloadDir + "/nebrix-amd64.ova";
  std::string vbox = machine.settings.MacOSVBox + "/VBoxManage";
  AppliancePresent() {
    machine.InstallVirtualBox();
    testutil::WriteFile(ova, testutil::OvaFixture(VmName));
  }
  // VirtualBox's default machine folder, as the stand-in's list systemproperties names it,
  // and the folder that the import makes there for the VM.
  std::string machines = machine.root() + "/Users/nebrix/VirtualBox VMs";
  std::string vm_folder = machines + "/nebrix-amd64";
  // Leaves files in the VM's folder, as an interrupted import does.
  void LeaveInVmFolder(const std::vector<std::string>& files) const {
    if (!files.empty()) std::filesystem::create_directories(vm_folder);
    for (const std::string& file : files) testutil::WriteFile(vm_folder + file, "kept\n");
  }
  // The stand-in records its own name; that it runs from the bundle, not from the search
  // path, shows in the case where the bundle's copy is missing.
  std::string List() const { return "VBoxManage list vms\n"; }
  std::string Import() const {
    return "VBoxManage list systemproperties\nVBoxManage import " + ova + "\n";
  }
};

TEST(ImportTest, VBoxManagePath) {
  Settings settings;
  EXPECT_EQ(vbox::getVBoxManagePath(settings),
            "/Applications/VirtualBox.app/Contents/MacOS/VBoxManage");
}

// Whether the VM counts as imported depends on a case-sensitive substring match against
// what "list vms" prints; a VM that is not listed is imported from the file beside us. Either
// way the VM's network adapters are seen to after (a VM registered before, NAT only here,
// needs no change); a VM listed only under a longer name is left alone.
TEST(ImportTest, ListedVirtualMachines) {
  struct Case {
    const char* name;
    std::string registered;
    bool imported;
    std::string step_calls;
    std::string step_log;
  } cases[] = {
      {"none", "", false, StepSwitches(1), kStepSwitchesLog},
      {"only others", "ubuntu-22\nnebrix-arm64\n", false, StepSwitches(3), kStepSwitchesLog},
      {"listed", "ubuntu-22\nnebrix-amd64\n", true, StepReads(2), ""},
      {"listed with a suffix", "nebrix-amd64-old\n", true,
       "VBoxManage --version\nVBoxManage list vms\n",
       "[WARN] VirtualBox lists no virtual machine named exactly 'nebrix-amd64'; the virtual "
       "machine's network adapters are left as they are.\n"},
      {"other letter case", "Nebrix-AMD64\n", false, StepSwitches(2), kStepSwitchesLog},
  };
  for (const Case& c : cases) {
    AppliancePresent f;
    f.machine.WriteState("vms", c.registered);
    std::string log;
    utils::Error error = RunStage(f.machine.settings, log);
    EXPECT_FALSE(error) << c.name << ": " << error.text();
    if (c.imported) {
      EXPECT_EQ(log,
                "[INFO] Checking if the virtual machine has already been imported...\n"
                "[INFO] Virtual machine 'nebrix-amd64' is already imported.\n"
                "[INFO] The virtual machine has already been imported.\n" +
                    c.step_log)
          << c.name;
      EXPECT_EQ(f.machine.Calls(), f.List() + c.step_calls) << c.name;
      continue;
    }
    EXPECT_EQ(log,
              "[INFO] Checking if the virtual machine has already been imported...\n"
              "[INFO] Virtual machine 'nebrix-amd64' has not been imported.\n"
              "[INFO] Downloading OVA file... This may take some time, please wait.\n"
              "[INFO] File " +
                  f.ova +
                  " already exists.\n"
                  "[INFO] OVA file already exists at: " +
                  f.ova +
                  "\n"
                  "[INFO] Verified OVA file: 2 files match its manifest\n"
                  "[INFO] Importing VBox OVA file from path: " +
                  f.ova +
                  "\n"
                  "[INFO] This will take several minutes, please wait...\n" +
                  c.step_log)
        << c.name;
    EXPECT_EQ(f.machine.Calls(), f.List() + f.Import() + c.step_calls) << c.name;
    EXPECT_EQ(testutil::ReadFile(f.machine.root() + "/.standin/vms"), c.registered + VmName + "\n")
        << c.name;
  }
}

TEST(ImportTest, Failures) {
  struct Case {
    const char* name;
    void (*arrange)(AppliancePresent& f);
    std::string (*error)(const AppliancePresent& f);
    std::string (*calls)(const AppliancePresent& f);
  } cases[] = {
      {"list exits non-zero naming the VM",
       [](AppliancePresent& f) {
         f.machine.Fail("VBoxManage-list", "\"nebrix-amd64\" {inaccessible}\n");
       },
       [](const AppliancePresent&) {
         return std::string(
             "failed to check VM import status: failed to list virtual machines:\n"
             "Error: exit status 1\nOutput: \"nebrix-amd64\" {inaccessible}\n");
       },
       [](const AppliancePresent& f) { return f.List(); }},
      {"VBoxManage missing", [](AppliancePresent& f) { std::filesystem::remove(f.vbox); },
       [](const AppliancePresent& f) {
         return "failed to check VM import status: failed to list virtual machines:\n"
                "Error: cannot start " +
                f.vbox + ": No such file or directory\nOutput: ";
       },
       [](const AppliancePresent&) { return std::string(); }},
      {"import fails",
       [](AppliancePresent& f) {
         f.machine.Fail("VBoxManage-import", "VBoxManage: error: Not enough disk space\n");
       },
       [](const AppliancePresent&) {
         return std::string(
             "failed to import OVA file:\nError: exit status 1\n"
             "Output: 0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n"
             "VBoxManage: error: Not enough disk space\n");
       },
       [](const AppliancePresent& f) { return f.List() + f.Import(); }},
      {"the imported VM's network cannot be made",
       [](AppliancePresent& f) {
         f.machine.Fail("VBoxManage-hostonlynet", "VBoxManage: error: no room\n");
       },
       [](const AppliancePresent&) {
         return std::string(
             "failed to create a host-only network:\nError: exit status 1\n"
             "Output: VBoxManage: error: no room\n");
       },
       [](const AppliancePresent& f) {
         const std::string calls = f.List() + f.Import() + StepSwitches(1);
         return calls.substr(0, calls.find("VBoxManage modifyvm"));
       }},
  };
  for (const Case& c : cases) {
    AppliancePresent f;
    c.arrange(f);
    const std::string ova_before = testutil::ReadFile(f.ova);
    std::string log;
    utils::Error error = RunStage(f.machine.settings, log);
    EXPECT_EQ(error.text(), c.error(f)) << c.name;
    EXPECT_EQ(f.machine.Calls(), c.calls(f)) << c.name;
    // Nothing is fetched, and the appliance file stays as it was.
    EXPECT_FALSE(Contains(log, "[INFO] Downloading OVA file from:")) << c.name;
    EXPECT_EQ(testutil::ReadFile(f.ova), ova_before) << c.name;
  }
}

// The appliance file is checked before it is imported: a damaged one is removed, with what
// is left of a partial download of it, and nothing is imported; one without a manifest is
// imported with a warning.
TEST(ImportTest, ChecksTheApplianceFirst) {
  const std::string whole = testutil::OvaFixture(VmName);
  std::string changed = whole;
  changed[std::size_t{5} * 512 + 7] ^= 0x40;  // in the disk, after the .ovf and the manifest
  std::vector<testutil::TarFile> files = testutil::OvaFiles(VmName);
  const std::string disk = files[2].data;
  std::string changed_disk = disk;
  changed_disk[7] ^= 0x40;
  files.erase(files.begin() + 1);
  const std::string unlisted = testutil::TarArchive(files);
  struct Case {
    const char* name;
    std::string ova;
    std::string error;  // "" when the import goes ahead
    std::string log;    // the check's line
  } cases[] = {
      {"partial appliance file from an interrupted download", whole.substr(0, 3000),
       "failed to verify OVA file: the archive is cut short after 3000 bytes, in "
       "nebrix-amd64-disk001.vmdk; the file was removed",
       ""},
      {"one byte of the disk changed", changed,
       "failed to verify OVA file: nebrix-amd64-disk001.vmdk: SHA256 digest is " +
           testutil::HexDigest("SHA256", changed_disk) + ", its manifest says " +
           testutil::HexDigest("SHA256", disk) + "; the file was removed",
       ""},
      {"not an OVA", "just text\n",
       "failed to verify OVA file: not a tar archive; the file was removed", ""},
      {"no manifest", unlisted, "", "has no manifest, so it cannot be checked before the import\n"},
  };
  for (const Case& c : cases) {
    AppliancePresent f;
    testutil::WriteFile(f.ova, c.ova);
    testutil::WriteFile(net::PartPath(f.ova), "left by an earlier download");
    testutil::WriteFile(net::RecordPath(f.ova), "its record");
    std::string log;
    utils::Error error = RunStage(f.machine.settings, log);
    EXPECT_EQ(error.text(), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(Contains(log, "[WARN] OVA file " + f.ova + " " + c.log)) << c.name << log;
      EXPECT_EQ(f.machine.Calls(), f.List() + f.Import() + StepSwitches(1)) << c.name;
      EXPECT_EQ(testutil::ReadFile(f.ova), c.ova) << c.name;
      continue;
    }
    EXPECT_FALSE(Contains(log, "Importing VBox OVA file")) << c.name;
    EXPECT_EQ(f.machine.Calls(), f.List()) << c.name;
    for (const std::string& path : {f.ova, net::PartPath(f.ova), net::RecordPath(f.ova)}) {
      EXPECT_FALSE(testutil::Exists(path)) << c.name << ": " << path;
    }
  }
}

// An appliance file that is not there yet comes from the server before the import.
TEST(ImportTest, FetchesTheAppliance) {
  testserver::HttpsServer server;
  const std::string whole = testutil::OvaFixture(VmName);
  server.AddFile("/served/nebrix-amd64.ova", whole);
  server.AddFile("/cut/nebrix-amd64.ova", whole.substr(0, whole.size() - 1024));
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"fetched and imported", "/served/nebrix-amd64.ova", ""},
      // Both the fetch and the stage name the download as their context.
      {"not on the server", "/missing/nebrix-amd64.ova",
       "failed to download OVA file: failed to download OVA file: failed to download file: HTTP "
       "status 404 Not Found"},
      // A file that arrives damaged is not kept for the next run.
      {"served damaged", "/cut/nebrix-amd64.ova",
       "failed to verify OVA file: the archive is cut short after 5632 bytes; the file was "
       "removed"},
  };
  for (const Case& c : cases) {
    testutil::StandinMachine machine;
    machine.InstallVirtualBox();
    Settings& s = machine.settings;
    s.ApplianceUrl = server.Url(c.path);
    s.CaFile = server.CaFile();
    const std::string ova = s.DownloadDir + "/nebrix-amd64.ova";
    std::string log;
    utils::Error error = RunStage(s, log);
    EXPECT_EQ(error.text(), c.error) << c.name;
    EXPECT_EQ(server.Hits(c.path), 1) << c.name;
    EXPECT_TRUE(Contains(log, "[INFO] Downloading OVA file from: " + s.ApplianceUrl + "\n"))
        << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(Contains(log,
                           "[INFO] Verified OVA file: 2 files match its manifest\n"
                           "[INFO] Importing VBox OVA file from path: " +
                               ova + "\n"));
      EXPECT_EQ(machine.Calls(),
                "VBoxManage list vms\nVBoxManage list systemproperties\nVBoxManage import " + ova +
                    "\n" + StepSwitches(1));
      EXPECT_EQ(testutil::ReadFile(machine.root() + "/.standin/vms"), std::string(VmName) + "\n");
    } else {
      EXPECT_FALSE(Contains(log, "Importing VBox OVA file")) << c.name;
      EXPECT_EQ(machine.Calls(), "VBoxManage list vms\n") << c.name;
      EXPECT_FALSE(testutil::Exists(ova)) << c.name;
    }
  }
}

// While the tool imports, the percentage of its second progress run (the one after "OK.")
// is shown on standard output as a line that is redrawn, and erased at the end.
TEST(ImportTest, ShowsTheImportProgress) {
  AppliancePresent f;
  std::string log;
  std::string out;
  utils::Error error = RunStage(f.machine.settings, log, &out);
  ASSERT_FALSE(error) << error.text();
  std::string expected;
  for (int percent = 0; percent <= 100; percent += 10) {
    expected += "\rImporting: " + std::to_string(percent) + "%";
  }
  // After the appliance check's own line.
  const size_t start = out.find("\rImporting: ");
  ASSERT_NE(start, std::string::npos) << out;
  EXPECT_EQ(out.substr(start), expected + "\r\033[K");
  EXPECT_TRUE(out.substr(0, start).starts_with("\rVerifying: ")) << out;
}

// The names in the machine folder that start with name.
std::vector<std::string> Named(const std::string& folder, const std::string& name) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string found = entry.path().filename().string();
    if (found.starts_with(name)) names.push_back(found);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A folder that an interrupted import left where the import makes the VM's folder is renamed
// (never removed), and the import goes ahead; one that cannot be looked for is warned of,
// and the import runs as it would without the step.
TEST(ImportTest, LeftoverFolderOfAnInterruptedImport) {
  const std::string vbox_file = "/nebrix-amd64.vbox";
  const std::string disk_file = "/nebrix-amd64-disk001.vmdk";
  const std::string unread = "[WARN] Could not read VirtualBox's default machine folder (";
  struct Case {
    const char* name;
    std::vector<std::string> left;     // files in the leftover folder; none: no folder
    const char* properties = nullptr;  // what list systemproperties prints instead
    const char* fail = nullptr;        // fail list systemproperties with this text
    std::string warning = "";          // the step's warning, after its first words
    std::string error = "";            // the stage's error, its start
  } cases[] = {
      {.name = "settings file left", .left = {vbox_file}},
      {.name = "only a disk left", .left = {disk_file}},
      {.name = "nothing left", .left = {}},
      {.name = "unreadable properties, nothing left",
       .left = {},
       .properties = "Default machine folder:\n",
       .warning = unread + "it printed no 'Default machine folder:' line), so a folder left "
                           "there by an interrupted import is not looked for.\n"},
      {.name = "properties call fails, settings file left",
       .left = {vbox_file},
       .fail = "VBoxManage: error: busy\n",
       .warning = unread + "exit status 1), so a folder left there by an interrupted import "
                           "is not looked for.\n",
       .error = "failed to import OVA file:\nError: exit status 1\nOutput: 0%...10%"},
  };
  for (const Case& c : cases) {
    AppliancePresent f;
    f.LeaveInVmFolder(c.left);
    if (c.properties != nullptr) f.machine.WriteState("systemproperties", c.properties);
    if (c.fail != nullptr) f.machine.Fail("VBoxManage-list-systemproperties", c.fail);
    std::string log;
    const std::time_t before = std::time(nullptr);
    utils::Error error = RunStage(f.machine.settings, log);

    if (!c.warning.empty()) {
      EXPECT_TRUE(Contains(log, c.warning)) << c.name << "\n" << log;
    }
    if (!c.error.empty()) {
      // As without the step: the tool refuses, and says why.
      EXPECT_TRUE(error.text().starts_with(c.error)) << c.name << ": " << error.text();
      EXPECT_TRUE(Contains(error.text(), "VBoxManage: error: Machine settings file '" +
                                             f.vm_folder + vbox_file + "' already exists\n"))
          << c.name << ": " << error.text();
      continue;
    }
    EXPECT_FALSE(error) << c.name << ": " << error.text();
    // The import made the VM's folder anew.
    EXPECT_TRUE(testutil::Exists(f.vm_folder + vbox_file)) << c.name;
    EXPECT_EQ(testutil::ReadFile(f.machine.root() + "/.standin/vms"), "nebrix-amd64\n") << c.name;
    const std::vector<std::string> renamed = Named(f.machines, "nebrix-amd64-");
    if (c.left.empty()) {
      EXPECT_TRUE(renamed.empty()) << c.name;
      EXPECT_FALSE(Contains(log, "interrupted import left")) << c.name << "\n" << log;
      continue;
    }
    // Renamed with the local time of the run, and everything in it kept.
    ASSERT_EQ(renamed.size(), 1u) << c.name;
    const std::string stamp = renamed[0].substr(std::string("nebrix-amd64-interrupted-").size());
    ASSERT_EQ(stamp.size(), 15u) << renamed[0];
    std::tm local{};
    char earliest[16] = "";
    ::localtime_r(&before, &local);
    std::strftime(earliest, sizeof earliest, "%Y%m%d-%H%M%S", &local);
    EXPECT_GE(stamp, earliest) << renamed[0];
    EXPECT_EQ(renamed[0], "nebrix-amd64-interrupted-" + stamp);
    for (const std::string& file : c.left) {
      EXPECT_EQ(testutil::ReadFile(f.machines + "/" + renamed[0] + file), "kept\n") << c.name;
    }
    EXPECT_TRUE(Contains(log, "[WARN] An interrupted import left the folder '" + f.vm_folder +
                                  "', on which every import would fail; renamed it to '" +
                                  f.machines + "/" + renamed[0] + "'."))
        << c.name << "\n"
        << log;
  }
}

// A leftover folder that cannot be renamed fails the step, and is left as it was; the name
// carries the local time.
TEST(ImportTest, LeftoverFolderThatCannotBeRenamed) {
  AppliancePresent f;
  f.LeaveInVmFolder({"/nebrix-amd64.vbox"});
  // 2025-12-16 13:20:34 UTC, in a zone two hours ahead; a file already holds the new name.
  const std::time_t now = 1765891234;
  const std::string renamed = f.machines + "/nebrix-amd64-interrupted-20251216-152034";
  testutil::WriteFile(renamed, "in the way\n");

  utils::Error error;
  testing::internal::CaptureStderr();
  {
    testutil::ScopedEnv zone("TZ", "XYZ-2");
    ::tzset();
    error = vbox::SetAsideLeftover(f.machine.settings, now);
  }
  ::tzset();
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(error.text(), "cannot rename '" + f.vm_folder +
                              "', left by an interrupted import, to '" + renamed +
                              "': Not a directory");
  EXPECT_EQ(log, "");
  EXPECT_EQ(testutil::ReadFile(f.vm_folder + "/nebrix-amd64.vbox"), "kept\n");
  EXPECT_EQ(testutil::ReadFile(renamed), "in the way\n");
}

}  // namespace

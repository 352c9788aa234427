// Tests for the appliance import stage, with the VBoxManage stand-in in VirtualBox's place.
#include "vbox/import.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "https_server.h"
#include "import_fixture.h"
#include "net/parts/part_record.h"

namespace {

using testutil::AppliancePresent;
using testutil::Contains;
using testutil::kStepSwitchesLog;
using testutil::RunStage;
using testutil::StepReads;
using testutil::StepSwitches;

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
      // Under the C locale the tool would lose everything from the first other letter on.
      {"listed after a name that is not ASCII", "Über\nnebrix-amd64\n", true, StepReads(2), ""},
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
       [](const AppliancePresent& f) {
         return f.List() + f.DryRun() + "VBoxManage import " + f.ova + "\n";
       }},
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

// The appliance file is checked before it is imported: one proven damaged is removed, with
// what is left of a partial download of it, and nothing is imported; one that cannot be
// checked (no manifest, a manifest line that cannot be read) is imported with a warning.
TEST(ImportTest, ChecksTheApplianceFirst) {
  const std::string whole = testutil::OvaFixture(VmName);
  std::vector<testutil::TarFile> files = testutil::OvaFiles(VmName);
  const std::string disk = files[1].data;
  std::string changed = whole;
  changed[whole.find(disk) + 7] ^= 0x40;
  std::string changed_disk = disk;
  changed_disk[7] ^= 0x40;
  files[2].data += "SHA256 " + files[1].name + " = 00\n";
  const std::string unreadable = testutil::TarArchive(files);
  files.pop_back();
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
      {"no manifest", unlisted, "",
       "cannot be checked before the import: it holds no manifest nebrix-amd64.mf\n"},
      {"a manifest line that cannot be read", unreadable, "",
       "cannot be checked before the import: line 3 of nebrix-amd64.mf cannot be read: no \"(\" "
       "after the attribute SHA256\n"},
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
       "failed to verify OVA file: the archive is cut short after " +
           std::to_string(whole.size() - 1024) + " bytes; the file was removed"},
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
      EXPECT_EQ(machine.Calls(), utils::Sprintf("VBoxManage list vms\nVBoxManage import %s -n\n"
                                                "VBoxManage import %s\nVBoxManage list vms\n%s",
                                                ova.c_str(), ova.c_str(), StepSwitches(1).c_str()));
      EXPECT_EQ(testutil::ReadFile(machine.root() + "/.standin/vms"), std::string(VmName) + "\n");
    } else {
      EXPECT_FALSE(Contains(log, "Importing VBox OVA file")) << c.name;
      EXPECT_EQ(machine.Calls(), "VBoxManage list vms\n") << c.name;
      EXPECT_FALSE(testutil::Exists(ova)) << c.name;
    }
  }
}

}  // namespace

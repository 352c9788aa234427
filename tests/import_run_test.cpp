// Tests for the import call of the import stage: the folder an interrupted earlier import
// left, set aside before it, and the progress line while it runs.
#include <algorithm>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "import_fixture.h"
#include "vbox/leftover.h"

namespace {

using testutil::AppliancePresent;
using testutil::Contains;
using testutil::RunStage;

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
    std::string warning{};             // the step's warning, after its first words
    std::string error{};               // the stage's error, its start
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

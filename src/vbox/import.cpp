// The appliance import stage, and the start-up lines naming the architecture and VM.
#include "vbox/import.h"

#include <ctime>
#include <optional>

#include "net/download.h"
#include "net/parts/part_record.h"
#include "utils/disk_space.h"
#include "utils/exe_path.h"
#include "utils/interrupt.h"
#include "utils/log.h"
#include "utils/process.h"
#include "vbox/hostonly.h"
#include "vbox/leftover.h"
#include "vbox/ova.h"
#include "vbox/vboxmanage.h"
#include "vbox/vboxmanage_output.h"

namespace vbox {

namespace {

// Checks the appliance file against the manifest inside it before it is imported. A file
// proven damaged is removed, with what is left of a partial download of it, so that the next
// run fetches it anew instead of failing on the same file again; one that cannot be checked
// is imported with a warning, as VBoxManage checks its manifest too.
utils::Error VerifyOva(const std::string& path) {
  utils::Result<OvaCheck> check = CheckOvaFile(path);
  if (check.error) {
    return check.error.Wrap("failed to verify OVA file");
  }
  if (check.value.damage.empty()) {
    if (!check.value.unchecked.empty()) {
      utils::Logf("[WARN] OVA file %s cannot be checked before the import: %s", path.c_str(),
                  check.value.unchecked.c_str());
    } else if (check.value.files == 1) {
      utils::Log("[INFO] Verified OVA file: 1 file matches its manifest");
    } else {
      utils::Logf("[INFO] Verified OVA file: %d files match its manifest", check.value.files);
    }
    return {};
  }
  std::string text = "failed to verify OVA file: " + check.value.damage;
  const utils::Error removed = net::RemoveDownload(path);
  text += removed ? "; removing the file failed: " + removed.text() : "; the file was removed";
  return utils::Error(text);
}

// Runs `VBoxManage import` with the appliance file and waits for it, showing the import's
// percentage as a progress line ("\rImporting: 40%") once the tool has read the appliance,
// and erasing it when the tool ends. The tool runs in a process group of its own: on Ctrl-C,
// SIGTERM or SIGHUP the installer sends it one SIGINT, on which it cancels and rolls back
// (VBoxManage.cpp, showProgress, handles SIGINT and SIGTERM only), and waits for it. The
// result is the tool's whole combined output.
utils::Result<std::string> RunImport(const Settings& settings, const std::string& path) {
  ImportProgress progress;
  bool drawn = false;
  const auto show = [&](std::string_view piece) {
    if (const std::optional<int> percent = progress.Take(piece)) {
      utils::Print(utils::Sprintf("\rImporting: %d%%", *percent));
      drawn = true;
    }
  };
  // What an interruption says while VirtualBox undoes the import, which takes a while.
  static const std::string undoing = utils::Sprintf(
      "[WARN] Interrupted: VirtualBox is undoing the import; waiting for it to finish (at most "
      "%lld s)",
      static_cast<long long>(ImportCancelWait.count()));
  static const std::string gave_up = utils::Sprintf(
      "[WARN] VirtualBox did not finish undoing the import within %lld s; ending without it. "
      "The appliance file is kept: run the installer again once VirtualBox is done.",
      static_cast<long long>(ImportCancelWait.count()));
  utils::SayOnChildWait(undoing.c_str(),
                        "[WARN] VirtualBox has undone the import. The appliance file is kept, "
                        "and the next run imports it again.",
                        gave_up.c_str());
  utils::Result<std::string> import = utils::FollowCombinedOutput(
      VBoxManageCommand(settings, {"import", path}), show, ImportCancelWait);
  utils::SayOnChildWait(nullptr, nullptr, nullptr);
  if (drawn) utils::Print(utils::EraseLine);
  return import;
}

// After an import that exited 0: the VM must now be listed. VBoxManage exits 0 without
// importing when the appliance has a licence that was not accepted
// (VBoxManageAppliance.cpp, importAppliance: "Cannot import until the license agreement
// listed above is accepted."); the tool's output, which says so, is the error's.
utils::Error CheckImported(const Settings& settings, const std::string& import_output) {
  const utils::Result<std::string> list = RunVBoxManage(settings, {"list", "vms"});
  if (list.error) return VBoxManageError("failed to list virtual machines after the import", list);
  if (VmUuid(list.value, VmName)) return {};
  return utils::Error::Format(
      "failed to import OVA file:\nError: the import ended without an error, but VirtualBox "
      "lists no virtual machine '%s'\nOutput: %s",
      VmName, import_output.c_str());
}

// The import writes the VM to its machine folder, which may lie on another volume than the
// one checked at the start (an external disk, say): that volume needs the same room, or the
// import would fail only after its whole copy. The folder is the settings file's, as far as
// it exists yet.
utils::Error CheckImportVolume(const Settings& settings, const std::string& settings_file) {
  if (settings_file.empty()) return {};
  const std::string folder =
      utils::NearestExistingFolder(settings_file.substr(0, settings_file.rfind('/')));
  // A volume that cannot be looked at is left to the import, which reports its own error.
  const utils::Result<bool> same = utils::OnSameVolume(folder, settings.DiskPath);
  if (same.error || same.value) return {};
  return utils::AvailableDiskSpace(folder).error;
}

}  // namespace

void logArchitectureAndVmName() {
  utils::Logf("[INFO] Detected architecture: %s", Architecture);
  utils::Logf("[INFO] Selected VM name: %s", VmName);
}

std::string getVBoxManagePath(const Settings& settings) {
  return settings.MacOSVBox + "/VBoxManage";
}

utils::Error ImportVBoxOva(const Settings& settings, const std::string& ip) {
  utils::Log("[INFO] Checking if the virtual machine has already been imported...");
  utils::Result<bool> imported = IfVBoxOvaImported(settings);
  if (imported.error) {
    return imported.error.Wrap("failed to check VM import status");
  }
  if (imported.value) {
    utils::Log("[INFO] The virtual machine has already been imported.");
    // A VM imported by an earlier run may still have the classic adapters.
    return AttachHostOnlyNetwork(settings, ip);
  }

  utils::Log("[INFO] Downloading OVA file... This may take some time, please wait.");
  utils::Result<std::string> ova = downloadOvaFile(settings);
  if (ova.error) {
    return ova.error.Wrap("failed to download OVA file");
  }
  if (utils::Error error = VerifyOva(ova.value)) {
    return error;
  }
  std::string settings_file;
  if (utils::Error error =
          SetAsideLeftover(settings, ova.value, std::time(nullptr), &settings_file)) {
    return error;
  }
  if (utils::Error error = CheckImportVolume(settings, settings_file)) {
    return error;
  }

  utils::Logf("[INFO] Importing VBox OVA file from path: %s\n", ova.value.c_str());
  utils::Log("[INFO] This will take several minutes, please wait...");
  utils::Result<std::string> import = RunImport(settings, ova.value);
  if (import.error) {
    return VBoxManageError("failed to import OVA file", import);
  }
  if (utils::Error error = CheckImported(settings, import.value)) {
    return error;
  }
  return AttachHostOnlyNetwork(settings, ip);
}

utils::Result<bool> IfVBoxOvaImported(const Settings& settings) {
  utils::Result<std::string> list = RunVBoxManage(settings, {"list", "vms"});
  if (list.error) {
    return {false, VBoxManageError("failed to list virtual machines", list)};
  }
  if (list.value.find(VmName) != std::string::npos) {
    utils::Logf("[INFO] Virtual machine '%s' is already imported.\n", VmName);
    return {true, {}};
  }
  utils::Logf("[INFO] Virtual machine '%s' has not been imported.", VmName);
  return {false, {}};
}

utils::Result<std::string> downloadOvaFile(const Settings& settings) {
  const std::string path = net::DownloadPath(settings, settings.ApplianceUrl);
  if (utils::IfExists(path)) {
    utils::Logf("[INFO] OVA file already exists at: %s", path.c_str());
    return {path, {}};
  }
  utils::Logf("[INFO] Downloading OVA file from: %s", settings.ApplianceUrl.c_str());
  if (utils::Error error = net::extractDownloadFile(settings.ApplianceUrl, path, settings)) {
    return {"", error.Wrap("failed to download OVA file")};
  }
  return {path, {}};
}

}  // namespace vbox

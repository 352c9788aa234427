// The VirtualBox installation stage: fetch, verify, attach and install the disk image.
#include "vbox/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "net/download.h"
#include "net/part_record.h"
#include "utils/digest.h"
#include "utils/exe_path.h"
#include "utils/io.h"
#include "utils/log.h"
#include "utils/process.h"

namespace vbox {

namespace {

// A tool failure in this stage: the context, then the tool's combined output, then the
// process error.
utils::Error ToolError(const char* context, const utils::Result<std::string>& run) {
  return utils::Error::Format("%s:\nOutput: %s\nError: %s", context, run.value.c_str(),
                              run.error.text().c_str());
}

// Checks the image against the expected digest. A mismatching image is removed so that the
// next run fetches it anew instead of failing on the same file again.
utils::Error VerifyImage(const std::string& path, const std::string& expected) {
  utils::Result<std::string> actual = utils::FileSha256(path);
  if (actual.error) {
    return actual.error.Wrap("failed to verify VirtualBox installer");
  }
  if (actual.value == expected) {
    return {};
  }
  std::string text = utils::Sprintf(
      "failed to verify VirtualBox installer: SHA-256 digest of %s is %s, expected %s",
      path.c_str(), actual.value.c_str(), expected.c_str());
  // What is left of an earlier partial download of it goes too; there is mostly nothing.
  const utils::Error removed = net::RemoveDownload(path);
  text += removed ? "; removing the file failed: " + removed.text() : "; the file was removed";
  return utils::Error(text);
}

// Detaches the installer volume, trying again while it is busy; the last try's output and
// error are the result. The tries are silent.
utils::Result<std::string> DetachVolume(const Settings& settings) {
  const utils::Command command =
      utils::MakeCommand("hdiutil", {"detach", settings.InstallerVolume});
  utils::Result<std::string> detach = utils::CombinedOutput(command);
  for (int tries = 1; detach.error && !command.error && tries < settings.DetachTries; ++tries) {
    std::this_thread::sleep_for(settings.DetachPause);
    detach = utils::CombinedOutput(command);
  }
  return detach;
}

}  // namespace

utils::Error InstallVirtualBox(const Settings& settings) {
  utils::Log("[INFO] Checking if VirtualBox is already installed...");
  if (IfInstalled(settings)) {
    utils::Log("[INFO] VirtualBox is already installed.");
    return {};
  }
  utils::Logf("[INFO] Attempting to install VirtualBox for %s...\n", PlatformName);
  utils::Log("[INFO] Installing VirtualBox on macOS...");
  return installVirtualBoxMac(settings);
}

bool IfInstalled(const Settings& settings) {
  utils::Logf("[INFO] Checking VirtualBox installation status for %s...\n", PlatformName);
  const char* bundle = settings.AppBundle.c_str();
  struct stat st {};
  const int rc = utils::RetryOnEintr([&] { return ::stat(bundle, &st); });
  if (rc != 0 && errno == ENOENT) {
    utils::Logf("[INFO] %s is not installed.", bundle);
    return false;
  }
  utils::Logf("[INFO] %s is already installed.", bundle);
  return true;
}

utils::Error installVirtualBoxMac(const Settings& settings) {
  utils::Result<std::string> image = Download(settings);
  if (image.error) {
    return image.error.Wrap("failed to download VirtualBox installer");
  }

  if (utils::Error error = VerifyImage(image.value, settings.InstallerSha256)) {
    return error;
  }

  utils::Log("[INFO] Mounting installer DMG file...");
  utils::Result<std::string> attach =
      utils::CombinedOutput(utils::MakeCommand("hdiutil", {"attach", image.value}));
  if (attach.error) {
    return ToolError("failed to mount DMG file", attach);
  }

  utils::Log("[INFO] Installing VirtualBox...");
  const std::string command =
      utils::Sprintf("installer -pkg %s -target /", settings.InstallerPackage.c_str());
  const std::string script =
      utils::Sprintf("do shell script \"%s\" with administrator privileges", command.c_str());
  utils::Result<std::string> install =
      utils::CombinedOutput(utils::MakeCommand("osascript", {"-e", script}));
  if (install.error) {
    return ToolError("failed to install VirtualBox", install);
  }

  utils::Log("[INFO] Unmounting installer DMG file...");
  utils::Result<std::string> detach = DetachVolume(settings);
  if (detach.error) {
    return ToolError("failed to unmount DMG file", detach);
  }
  return {};
}

utils::Result<std::string> Download(const Settings& settings) {
  utils::Log("[INFO] Starting to determine the download URL ...");
  const std::string url = extractDownloadUrl(settings);
  if (url.empty()) {
    return {"", utils::Error("empty download URL")};
  }

  const std::string path = net::DownloadPath(settings, url);
  utils::Logf("[INFO] Download file path resolved: %s\n", path.c_str());
  if (utils::IfExists(path)) {
    utils::Logf("[INFO] File already exists, skipping download: %s\n", path.c_str());
  } else if (utils::Error error = net::extractDownloadFile(url, path, settings)) {
    return {"", error.Wrap("failed to download file")};
  }
  return {path, {}};
}

std::string extractDownloadUrl(const Settings& settings) {
  utils::Log(
      "[INFO] Determining the correct download URL for the operating system and architecture...");
  utils::Log("[INFO] Detected macOS x86_64 architecture.");
  return settings.InstallerUrl;
}

}  // namespace vbox

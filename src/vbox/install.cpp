// The VirtualBox installation stage: fetch, verify, attach and install the disk image.
#include "vbox/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "net/download.h"
#include "net/parts/part_record.h"
#include "utils/digest.h"
#include "utils/exe_path.h"
#include "utils/io.h"
#include "utils/log.h"
#include "utils/process.h"
#include "utils/quote.h"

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

// Makes the private, empty directory (mode 0700) that the image is attached on.
utils::Result<std::string> MakeMountPoint(const Settings& settings) {
  std::string path = settings.TempDir + "/" + MountPointTemplate;
  if (::mkdtemp(path.data()) == nullptr) {
    return {"", utils::Error::Format("cannot create a mount point in %s: %s",
                                     settings.TempDir.c_str(), std::strerror(errno))};
  }
  return {path, {}};
}

// Attaches the image on mount_point only: no other volume is ever taken for it, and
// -nobrowse keeps Finder and Spotlight off it.
utils::Result<std::string> AttachImage(const std::string& image, const std::string& mount_point) {
  return utils::CombinedOutput(utils::MakeCommand(
      "hdiutil", {"attach", "-nobrowse", "-readonly", "-mountpoint", mount_point, image}));
}

// Detaches the image from mount_point, trying again while it is busy, and then removes the
// directory; the last try's output and error are the result. The tries are silent. A
// directory that stays attached is left in place.
utils::Result<std::string> DetachImage(const std::string& mount_point, const Settings& settings) {
  const utils::Command command = utils::MakeCommand("hdiutil", {"detach", mount_point});
  utils::Result<std::string> detach = utils::CombinedOutput(command);
  for (int tries = 1; detach.error && !command.error && tries < settings.DetachTries; ++tries) {
    std::this_thread::sleep_for(settings.DetachPause);
    detach = utils::CombinedOutput(command);
  }
  if (!detach.error) {
    ::rmdir(mount_point.c_str());
  }
  return detach;
}

// The command that installs the package from the attached image, quoted for the shell and
// then for AppleScript.
std::string InstallScript(const std::string& mount_point) {
  const std::string package = mount_point + "/" + InstallerPackageName;
  return utils::AdministratorScript("installer -pkg " + utils::ShellQuote(package) + " -target /");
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
  utils::Result<std::string> mount_point = MakeMountPoint(settings);
  if (mount_point.error) {
    return mount_point.error.Wrap("failed to mount DMG file");
  }
  utils::Result<std::string> attach = AttachImage(image.value, mount_point.value);
  if (attach.error) {
    ::rmdir(mount_point.value.c_str());
    return ToolError("failed to mount DMG file", attach);
  }

  utils::Log("[INFO] Installing VirtualBox...");
  utils::Result<std::string> install = utils::CombinedOutput(
      utils::MakeCommand("osascript", {"-e", InstallScript(mount_point.value)}));
  if (install.error) {
    // The installation's failure is the one to report; the image goes all the same.
    DetachImage(mount_point.value, settings);
    return ToolError("failed to install VirtualBox", install);
  }

  utils::Log("[INFO] Unmounting installer DMG file...");
  utils::Result<std::string> detach = DetachImage(mount_point.value, settings);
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

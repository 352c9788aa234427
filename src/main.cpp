// The driver: reads the options and runs the installation stages in their fixed order.
#include <csignal>

#include "host/host.h"
#include "net/download.h"
#include "settings.h"
#include "utils/disk_space.h"
#include "utils/interrupt.h"
#include "utils/log.h"
#include "utils/log_file.h"
#include "utils/options.h"
#include "utils/pause.h"
#include "utils/processor.h"
#include "utils/run_lock.h"
#include "utils/sudo.h"
#include "vbox/import.h"
#include "vbox/install.h"
#include "vbox/start.h"

namespace {

// Ends the run at once, before anything is fetched or changed, where it cannot go well.
void StopWhereItCannotRun(const Settings& settings) {
  // Under sudo, the appliance would be registered in root's VirtualBox and the downloads
  // would belong to root: stop before anything is fetched or changed.
  if (utils::Error error = utils::CheckNotUnderSudo(settings)) utils::HoldOn(error);

  // The appliance is an x86-64 machine: on an Apple-silicon Mac, stop before anything is
  // fetched or changed.
  if (utils::Error error = utils::CheckProcessor(settings)) utils::HoldOn(error);
  // Nor can a Mac without hardware virtualization (a virtual machine itself, without nested
  // virtualization) run it: stop before the downloads rather than at the VM's first start.
  if (utils::Error error = utils::CheckVirtualization(settings)) utils::HoldOn(error);

  // Two runs would write the same partial download; the second one stops before it touches
  // anything. The lock lasts until the process ends.
  if (auto lock = utils::LockRunDirectory(net::DownloadDir(settings)); lock.error) {
    utils::HoldOn(lock.error);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that hangs up must surface as a write error, not end the installer silently.
  std::signal(SIGPIPE, SIG_IGN);
  // Ctrl-C and the like remove the temporary files and erase the progress line first.
  utils::HandleInterruptions();
  // Every log line also goes to a file beside the program, for a user who closed the
  // terminal; a folder that cannot be written keeps only the terminal's copy. A run under
  // sudo, which stops at once, makes none: root's file would refuse the user's next runs.
  // The run's part of the file starts with a header (version, date, system, arguments) that
  // the terminal does not show.
  if (const std::string log_file = utils::LogFilePath();
      !log_file.empty() && !utils::CheckNotUnderSudo(CurrentSettings())) {
    utils::OpenLogFile(log_file, LogFileBound, LogFileKeep, utils::RunHeader(argc, argv));
  }
  vbox::logArchitectureAndVmName();

  utils::Log("[INFO] Starting the OVA installation process...");
  const utils::Options options = utils::ParseCommandLine(argc, argv);
  const Settings& settings = CurrentSettings();

  StopWhereItCannotRun(settings);

  // Whatever the disk option says, the space that matters is the root volume's.
  const std::string& disk_path = settings.DiskPath;
  utils::Logf("[INFO] Detected macOS. Using disk path: %s\n", disk_path.c_str());

  utils::Log("[INFO] Checking available disk space...");
  if (auto space = utils::AvailableDiskSpace(disk_path); space.error) utils::HoldOn(space.error);

  utils::Log("[INFO] Installing VirtualBox...");
  if (utils::Error error = vbox::InstallVirtualBox(settings)) utils::HoldOn(error);
  utils::Log("[INFO] VirtualBox installation completed successfully.");

  utils::Log("[INFO] Importing OVA file into VirtualBox...");
  if (utils::Error error = vbox::ImportVBoxOva(settings, options.ip)) utils::HoldOn(error);
  utils::Log("[INFO] OVA file imported successfully.");

  utils::Logf("[INFO] Adding IP (%s) and domain (%s) to hosts file...\n", options.ip.c_str(),
              options.domain.c_str());
  if (utils::Error error = host::AddToHosts(options.ip, options.domain, settings)) {
    utils::HoldOn(error);
  }
  utils::Log("[INFO] Entry added to hosts file successfully.");
  utils::Log("[INFO] OVA installation process completed successfully.");

  if (utils::Error error = vbox::StartVirtualBox()) utils::HoldOn(error);
  utils::Log("[INFO] VirtualBox started successfully.");
  utils::Logf("[INFO] Double-click `%s` to start the virtual machine.", VmName);
  return 0;
}

// Tests for the VirtualBox installation stage, on a pretend Mac driven by tool stand-ins.
#include "vbox/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "https_server.h"
#include "standin_machine.h"
#include "test_util.h"
#include "utils/digest.h"
#include "vbox/import.h"

namespace {

const std::string kImage = "disk image of VirtualBox for the tests\n";
const std::string kImageSha256 = "f07f6450b88bc56d14f92344b81447423e92c86b43099f0292ad7dcfb70fdcd8";

// Runs the stage with the log captured (and the progress line kept off the test's output);
// returns the error and leaves the log in log.
utils::Error RunStage(const Settings& settings, std::string& log) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  utils::Error error = vbox::InstallVirtualBox(settings);
  log = testutil::StripTimestamps(testing::internal::GetCapturedStderr());
  testing::internal::GetCapturedStdout();
  return error;
}

// The tool calls of a complete installation from image, as the stand-ins record them, with
// the image's mount point written as MOUNT.
std::string InstallCalls(const std::string& image) {
  return "hdiutil attach -nobrowse -readonly -mountpoint MOUNT " + image + "\n" +
         "osascript -e do shell script \"installer -pkg 'MOUNT/VirtualBox.pkg' -target /\" with "
         "administrator privileges\n"
         "installer -pkg MOUNT/VirtualBox.pkg -target /\n"
         "hdiutil detach MOUNT\n";
}

// The first mount point the program made in the temporary directory, as the calls name it;
// "" when there is none.
std::string MountPoint(const testutil::StandinMachine& machine) {
  const std::string calls = machine.Calls();
  const std::string prefix = machine.settings.TempDir + "/nebrix-vbox-";
  const std::size_t at = calls.find(prefix);
  return at == std::string::npos ? "" : calls.substr(at, prefix.size() + 6);
}

// The tool calls so far, with the first mount point written as MOUNT: another directory
// shows under its own name.
std::string MountCalls(const testutil::StandinMachine& machine) {
  std::string calls = machine.Calls();
  const std::string mount = MountPoint(machine);
  for (std::size_t at; !mount.empty() && (at = calls.find(mount)) != std::string::npos;) {
    calls.replace(at, mount.size(), "MOUNT");
  }
  return calls;
}

// The names in a directory.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The log of a complete installation from an image already in place.
std::string InstallLog(const Settings& s, const std::string& image) {
  return "[INFO] Checking if VirtualBox is already installed...\n"
         "[INFO] Checking VirtualBox installation status for darwin...\n"
         "[INFO] " +
         s.AppBundle +
         " is not installed.\n"
         "[INFO] Attempting to install VirtualBox for darwin...\n"
         "[INFO] Installing VirtualBox on macOS...\n"
         "[INFO] Starting to determine the download URL ...\n"
         "[INFO] Determining the correct download URL for the operating system and "
         "architecture...\n"
         "[INFO] Detected macOS x86_64 architecture.\n"
         "[INFO] Download file path resolved: " +
         image +
         "\n"
         "[INFO] File " +
         image +
         " already exists.\n"
         "[INFO] File already exists, skipping download: " +
         image +
         "\n"
         "[INFO] Mounting installer DMG file...\n"
         "[INFO] Installing VirtualBox...\n"
         "[INFO] Unmounting installer DMG file...\n";
}

// The first n lines of text.
std::string FirstLines(const std::string& text, int n) {
  std::size_t end = 0;
  for (int i = 0; i < n; ++i) {
    end = text.find('\n', end) + 1;
  }
  return text.substr(0, end);
}

// A machine without VirtualBox whose installer image already sits in the download directory
// and matches the expected digest.
struct ImagePresent {
  testutil::StandinMachine machine;
  std::string image = machine.settings.DownloadDir + "/VirtualBox-test-OSX.dmg";
  ImagePresent() {
    testutil::WriteFile(image, kImage);
    machine.settings.InstallerSha256 = kImageSha256;
  }
  // The first n tool calls of the installation.
  std::string Calls(int n) const { return FirstLines(InstallCalls(image), n); }
};

// Runs IfInstalled as it would run for an ordinary user.
bool IfInstalledUnprivileged(const Settings& settings) {
  const int result =
      testutil::RunUnprivileged([&settings] { return vbox::IfInstalled(settings) ? 1 : 0; });
  EXPECT_NE(result, -1) << "could not run as an ordinary user";
  return result == 1;
}

TEST(InstallTest, IfInstalled) {
  struct Case {
    const char* name;
    // Puts something at (or around) the bundle path.
    void (*arrange)(const std::string& bundle);
    bool installed;
    bool unprivileged;  // checked without root's right to examine any path
  } cases[] = {
      {"nothing there", [](const std::string&) {}, false, false},
      {"bundle present",
       [](const std::string& bundle) { std::filesystem::create_directories(bundle); }, true, false},
      {"plain file", [](const std::string& bundle) { testutil::WriteFile(bundle, "x"); }, true,
       false},
      {"dangling symbolic link",
       [](const std::string& bundle) { ::symlink((bundle + ".gone").c_str(), bundle.c_str()); },
       false, false},
      {"parent not a directory",
       [](const std::string& bundle) {
         std::filesystem::remove(std::filesystem::path(bundle).parent_path());
         testutil::WriteFile(std::filesystem::path(bundle).parent_path(), "x");
       },
       true, false},
      {"cannot be examined",
       [](const std::string& bundle) {
         std::filesystem::create_directories(bundle);
         ::chmod(std::filesystem::path(bundle).parent_path().c_str(), 0);
       },
       true, true},
  };
  for (const Case& c : cases) {
    testutil::StandinMachine machine;
    const std::string& bundle = machine.settings.AppBundle;
    c.arrange(bundle);
    testing::internal::CaptureStderr();
    bool installed = c.unprivileged ? IfInstalledUnprivileged(machine.settings)
                                    : vbox::IfInstalled(machine.settings);
    std::string log = testutil::StripTimestamps(testing::internal::GetCapturedStderr());
    EXPECT_EQ(installed, c.installed) << c.name;
    EXPECT_EQ(log, "[INFO] Checking VirtualBox installation status for darwin...\n[INFO] " +
                       bundle + (c.installed ? " is already installed.\n" : " is not installed.\n"))
        << c.name;
  }
}

TEST(InstallTest, AlreadyInstalledSkipsTheStage) {
  testutil::StandinMachine machine;
  machine.InstallVirtualBox();
  std::string log;
  utils::Error error = RunStage(machine.settings, log);
  EXPECT_FALSE(error) << error.text();
  EXPECT_EQ(log,
            "[INFO] Checking if VirtualBox is already installed...\n"
            "[INFO] Checking VirtualBox installation status for darwin...\n"
            "[INFO] " +
                machine.settings.AppBundle +
                " is already installed.\n"
                "[INFO] VirtualBox is already installed.\n");
  EXPECT_EQ(machine.Calls(), "");
}

// An image left by an earlier run is not fetched again (the address leads nowhere), but it
// is verified before it is attached on a private directory, installed from and detached, in
// that order; the directory goes too. The package path reaches the installer whole, even
// when the temporary directory's name holds what the shell or AppleScript would read.
TEST(InstallTest, InstallsFromImageAlreadyPresent) {
  for (const char* temp_name : {"tmp", "tmp dir's \"odd\" $HOME `id` \\ name"}) {
    ImagePresent f;
    Settings& s = f.machine.settings;
    s.TempDir = f.machine.root() + "/" + temp_name;
    std::filesystem::create_directories(s.TempDir);
    std::string log;
    utils::Error error = RunStage(s, log);
    ASSERT_FALSE(error) << temp_name << ": " << error.text();

    EXPECT_EQ(log, InstallLog(s, f.image)) << temp_name;
    const std::string mount = MountPoint(f.machine);
    EXPECT_NE(f.machine.Calls().find("installer -pkg " + mount + "/VirtualBox.pkg -target /\n"),
              std::string::npos)
        << temp_name << ":\n"
        << f.machine.Calls();
    if (std::string(temp_name) == "tmp") {
      EXPECT_EQ(MountCalls(f.machine), f.Calls(4));
    }
    EXPECT_TRUE(testutil::Exists(vbox::getVBoxManagePath(s))) << temp_name;
    EXPECT_TRUE(Entries(s.TempDir).empty()) << temp_name;
    EXPECT_EQ(testutil::ReadFile(f.image), kImage) << temp_name;
  }
}

// A volume named VirtualBox that is already mounted (a disk image opened earlier, a disk, or
// one planted by another program) is neither installed from nor detached.
TEST(InstallTest, LeavesAnotherVirtualBoxVolumeAlone) {
  ImagePresent f;
  const Settings& s = f.machine.settings;
  const std::string planted = f.machine.root() + "/Volumes/VirtualBox";
  std::filesystem::create_directories(planted);
  testutil::WriteFile(planted + "/VirtualBox.pkg", "planted package\n");
  f.machine.WriteState("mounts", planted + "\n");
  std::string log;
  utils::Error error = RunStage(s, log);
  ASSERT_FALSE(error) << error.text();

  EXPECT_EQ(MountCalls(f.machine), f.Calls(4));
  EXPECT_EQ(testutil::ReadFile(planted + "/VirtualBox.pkg"), "planted package\n");
  EXPECT_EQ(testutil::ReadFile(f.machine.root() + "/.standin/mounts"), planted + "\n");
}

// Each failure stops the stage where it happens and leaves everything before it in place.
// An image that was attached is detached again, after a failed installation too, and its
// directory removed.
TEST(InstallTest, Failures) {
  struct Case {
    const char* name;
    void (*arrange)(ImagePresent& f);
    std::string (*error)(const ImagePresent& f);
    std::string (*calls)(const ImagePresent& f);
    bool image_kept;
    bool mount_left;  // the mount point is still there, the image attached on it
    bool installed;
  } cases[] = {
      {"digest mismatch (a partial download)",
       [](ImagePresent& f) { testutil::WriteFile(f.image, kImage.substr(0, 10)); },
       [](const ImagePresent& f) {
         return "failed to verify VirtualBox installer: SHA-256 digest of " + f.image + " is " +
                "0bb2f0f3ed953c47d835a7adaefd95afa328e30a5c80fdce417dd12b014ad602" + ", expected " +
                f.machine.settings.InstallerSha256 + "; the file was removed";
       },
       [](const ImagePresent&) { return std::string(); }, false, false, false},
      {"no download address", [](ImagePresent& f) { f.machine.settings.InstallerUrl.clear(); },
       [](const ImagePresent&) {
         return std::string("failed to download VirtualBox installer: empty download URL");
       },
       [](const ImagePresent&) { return std::string(); }, true, false, false},
      {"image cannot be read",
       [](ImagePresent& f) {
         std::filesystem::remove(f.image);
         std::filesystem::create_directory(f.image);
       },
       [](const ImagePresent& f) {
         return "failed to verify VirtualBox installer: read " + f.image + ": Is a directory";
       },
       [](const ImagePresent&) { return std::string(); }, true, false, false},
      {"no directory for the mount point",
       [](ImagePresent& f) { std::filesystem::remove(f.machine.settings.TempDir); },
       [](const ImagePresent& f) {
         return "failed to mount DMG file: cannot create a mount point in " +
                f.machine.settings.TempDir + ": No such file or directory";
       },
       [](const ImagePresent&) { return std::string(); }, true, false, false},
      {"attach fails",
       [](ImagePresent& f) {
         f.machine.Fail("hdiutil-attach", "hdiutil: attach failed - image not recognized\n");
       },
       [](const ImagePresent&) {
         return std::string(
             "failed to mount DMG file:\nOutput: hdiutil: attach failed - image not "
             "recognized\n\nError: exit status 1");
       },
       [](const ImagePresent& f) { return f.Calls(1); }, true, false, false},
      {"administrator prompt cancelled", [](ImagePresent& f) { f.machine.Fail("osascript"); },
       [](const ImagePresent&) {
         return std::string(
             "failed to install VirtualBox:\nOutput: execution error: User canceled. "
             "(-128)\n\nError: exit status 1");
       },
       [](const ImagePresent& f) { return f.Calls(2) + "hdiutil detach MOUNT\n"; }, true, false,
       false},
      {"prompt cancelled, volume busy",
       [](ImagePresent& f) {
         f.machine.Fail("osascript");
         f.machine.Fail("hdiutil-detach", "hdiutil: couldn't unmount \"disk4\" - Resource busy\n");
       },
       [](const ImagePresent&) {
         return std::string(
             "failed to install VirtualBox:\nOutput: execution error: User canceled. "
             "(-128)\n\nError: exit status 1");
       },
       [](const ImagePresent& f) {
         return f.Calls(2) + "hdiutil detach MOUNT\nhdiutil detach MOUNT\nhdiutil detach MOUNT\n";
       },
       true, true, false},
  };
  for (const Case& c : cases) {
    ImagePresent f;
    c.arrange(f);
    const Settings& s = f.machine.settings;
    std::string log;
    utils::Error error = RunStage(s, log);
    EXPECT_EQ(error.text(), c.error(f)) << c.name;
    EXPECT_EQ(MountCalls(f.machine), c.calls(f)) << c.name;
    EXPECT_EQ(testutil::Exists(f.image), c.image_kept) << c.name;
    EXPECT_EQ(testutil::Exists(MountPoint(f.machine) + "/VirtualBox.pkg"), c.mount_left) << c.name;
    if (testutil::Exists(s.TempDir)) {
      EXPECT_EQ(Entries(s.TempDir).size(), c.mount_left ? 1U : 0U) << c.name;
    }
    EXPECT_EQ(testutil::Exists(vbox::getVBoxManagePath(s)), c.installed) << c.name;
  }
}

// Right after the installation the volume is often still busy: the detach is tried again,
// after a pause, and without a word in the log. A volume that stays busy fails the stage
// after the last try, with VirtualBox installed and the image still attached on its private
// directory.
TEST(InstallTest, DetachIsTriedAgain) {
  const std::string busy = "hdiutil: couldn't unmount \"disk4\" - Resource busy\n";
  struct Case {
    const char* name;
    std::optional<int> failures;  // how many detach calls fail; every one when not given
    int detaches;                 // the detach calls made
    std::string error;
  } cases[] = {
      {"busy once", 1, 2, ""},
      {"busy throughout", std::nullopt, 3,
       "failed to unmount DMG file:\nOutput: " + busy + "\nError: exit status 1"},
  };
  for (const Case& c : cases) {
    ImagePresent f;
    Settings& s = f.machine.settings;
    // Long beside the rest of the stage, so that a missing pause shows in the time taken.
    s.DetachPause = std::chrono::milliseconds(500);
    f.machine.Fail("hdiutil-detach", busy, c.failures);
    std::string log;
    const auto begin = std::chrono::steady_clock::now();
    utils::Error error = RunStage(s, log);
    const auto elapsed = std::chrono::steady_clock::now() - begin;

    const bool failed = !c.error.empty();
    EXPECT_EQ(error.text(), c.error) << c.name;
    EXPECT_EQ(log, InstallLog(s, f.image)) << c.name;
    std::string calls = f.Calls(4);
    for (int i = 1; i < c.detaches; ++i) {
      calls += "hdiutil detach MOUNT\n";
    }
    EXPECT_EQ(MountCalls(f.machine), calls) << c.name;
    // Every try after the first waited for the pause first.
    EXPECT_GE(elapsed, (c.detaches - 1) * s.DetachPause) << c.name;
    const std::string mount = MountPoint(f.machine);
    EXPECT_EQ(testutil::Exists(mount + "/VirtualBox.pkg"), failed) << c.name;
    EXPECT_EQ(testutil::Exists(mount), failed) << c.name;
    EXPECT_TRUE(testutil::Exists(vbox::getVBoxManagePath(s))) << c.name;
    if (!failed) {
      continue;
    }
    // The mount point is the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat(mount.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0700U) << c.name;
    // The next run finds the bundle and leaves the machine alone.
    RunStage(s, log);
    EXPECT_NE(log.find("[INFO] VirtualBox is already installed.\n"), std::string::npos) << c.name;
    EXPECT_EQ(MountCalls(f.machine), calls) << c.name;
  }
}

// An image that is not there yet comes from the server, into the download directory, and is
// checked before anything is attached.
TEST(InstallTest, FetchesTheImage) {
  testserver::HttpsServer server;
  server.AddFile("/vbox/VirtualBox-good-OSX.dmg", kImage);
  server.AddFile("/vbox/VirtualBox-bad-OSX.dmg", "not the image we expect\n");
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // %s stands for the local image path
    bool installed;
  } cases[] = {
      {"verified and installed", "/vbox/VirtualBox-good-OSX.dmg", "", true},
      {"digest differs", "/vbox/VirtualBox-bad-OSX.dmg",
       "failed to verify VirtualBox installer: SHA-256 digest of %s is "
       "cdf364007bd785391d5b74feed0dfabae224debfa7ff019473df11c22ab1d06f, expected " +
           kImageSha256 + "; the file was removed",
       false},
      {"not on the server", "/vbox/VirtualBox-gone-OSX.dmg",
       "failed to download VirtualBox installer: failed to download file: failed to download "
       "file: HTTP status 404 Not Found",
       false},
  };
  for (const Case& c : cases) {
    testutil::StandinMachine machine;
    Settings& s = machine.settings;
    s.InstallerUrl = server.Url(c.path);
    s.InstallerSha256 = kImageSha256;
    s.CaFile = server.CaFile();
    const std::string image = s.DownloadDir + c.path.substr(c.path.rfind('/'));
    std::string log;
    utils::Error error = RunStage(s, log);

    std::string expected_error = c.error;
    if (std::size_t at = expected_error.find("%s"); at != std::string::npos) {
      expected_error.replace(at, 2, image);
    }
    EXPECT_EQ(error.text(), expected_error) << c.name;
    EXPECT_EQ(server.Hits(c.path), 1) << c.name;
    EXPECT_NE(log.find("[INFO] Download file path resolved: " + image + "\n"), std::string::npos)
        << c.name;
    EXPECT_EQ(log.find("already exists"), std::string::npos) << c.name;
    EXPECT_EQ(testutil::Exists(image), c.installed) << c.name;
    EXPECT_EQ(testutil::Exists(vbox::getVBoxManagePath(s)), c.installed) << c.name;
    if (c.installed) {
      EXPECT_EQ(testutil::ReadFile(image), kImage);
      EXPECT_EQ(MountCalls(machine), InstallCalls(image)) << c.name;
    } else {
      EXPECT_EQ(machine.Calls(), "") << c.name;
    }
  }
}

// An image that a cut download left half way is fetched on from where it stopped, and still
// checked: one that turns out wrong goes, with everything the download kept of it.
TEST(InstallTest, ResumedImageWithWrongDigestIsRemoved) {
  const std::string wrong(size_t{64} << 10, 'w');
  testutil::TempDir scratch;
  testutil::WriteFile(scratch.Join("wrong"), wrong);
  const std::string wrong_sha256 = utils::FileSha256(scratch.Join("wrong")).value;
  testserver::HttpsServer server;
  testserver::RangeFile file;
  file.body = wrong;
  file.etag = "\"image-v1\"";
  file.cut_at = wrong.size() / 2;
  server.AddRangeFile("/vbox/VirtualBox-test-OSX.dmg", file);
  testutil::StandinMachine machine;
  Settings& s = machine.settings;
  s.InstallerUrl = server.Url("/vbox/VirtualBox-test-OSX.dmg");
  s.InstallerSha256 = kImageSha256;
  s.CaFile = server.CaFile();
  const std::string image = s.DownloadDir + "/VirtualBox-test-OSX.dmg";

  std::string log;
  utils::Error cut = RunStage(s, log);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(testutil::Exists(image + ".part"));
  EXPECT_TRUE(testutil::Exists(image + ".part.info"));

  file.cut_at = std::string::npos;
  server.AddRangeFile("/vbox/VirtualBox-test-OSX.dmg", file);
  utils::Error error = RunStage(s, log);
  EXPECT_NE(log.find("[INFO] Resuming download at 0.03 MB of 0.06 MB\n"), std::string::npos) << log;
  EXPECT_EQ(server.Requests("/vbox/VirtualBox-test-OSX.dmg").back().Header("Range"),
            "bytes=32768-");
  EXPECT_EQ(error.text(), "failed to verify VirtualBox installer: SHA-256 digest of " + image +
                              " is " + wrong_sha256 + ", expected " + kImageSha256 +
                              "; the file was removed");
  EXPECT_FALSE(testutil::Exists(image));
  EXPECT_FALSE(testutil::Exists(image + ".part"));
  EXPECT_FALSE(testutil::Exists(image + ".part.info"));
  EXPECT_EQ(machine.Calls(), "");

  // A record that outlived its download (cut off between the rename and its removal) goes
  // with the image it no longer describes.
  ImagePresent present;
  testutil::WriteFile(present.image, "not the image\n");
  testutil::WriteFile(present.image + ".part.info", "url x\nvalidator \"v\"\nlength 9\n");
  RunStage(present.machine.settings, log);
  EXPECT_FALSE(testutil::Exists(present.image));
  EXPECT_FALSE(testutil::Exists(present.image + ".part.info"));
}

}  // namespace

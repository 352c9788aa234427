// Tests for the appliance image check: small real OVAs, whole and damaged in each way that
// matters, read from memory in pieces of several sizes, and one read from a file.
#include "vbox/ova.h"

#include <cctype>

#include <gtest/gtest.h>

#include "ova_fixture.h"
#include "settings.h"
#include "test_util.h"

namespace {

using testutil::OvaFiles;
using testutil::TarArchive;
using testutil::TarFile;
using testutil::TarOptions;

const std::string kOvf = "nebrix-amd64.ovf";
const std::string kManifest = "nebrix-amd64.mf";
const std::string kDisk = "nebrix-amd64-disk001.vmdk";

// The fixture's members in another order: indexes into OvaFiles (0 .ovf, 1 manifest, 2 disk).
std::vector<TarFile> Reordered(std::vector<TarFile> files, std::initializer_list<int> order) {
  std::vector<TarFile> out;
  for (int i : order) out.push_back(files[static_cast<std::size_t>(i)]);
  return out;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The fixture's .ovf and disk.
std::string Ovf() { return OvaFiles(VmName)[0].data; }
std::string Disk() { return OvaFiles(VmName)[2].data; }

// The fixture with its manifest replaced by text.
std::string WithManifest(const std::string& text) {
  std::vector<TarFile> files = OvaFiles(VmName);
  files[1].data = text;
  return TarArchive(files);
}

// Checks archive fed whole, and in pieces of 1, 7 and 511 bytes, which must all agree.
vbox::OvaCheck Check(const std::string& archive) {
  vbox::OvaCheck first;
  for (std::size_t piece : {archive.size(), std::size_t{1}, std::size_t{7}, std::size_t{511}}) {
    vbox::OvaReader reader;
    for (std::size_t at = 0; at < archive.size(); at += std::max<std::size_t>(piece, 1)) {
      if (!reader.Feed(archive.data() + at, std::min(piece, archive.size() - at))) break;
    }
    utils::Result<vbox::OvaCheck> check = reader.Finish();
    EXPECT_FALSE(check.error) << check.error.text();
    if (piece == archive.size()) {
      first = check.value;
    } else {
      EXPECT_EQ(check.value.damage, first.damage) << "in pieces of " << piece;
      EXPECT_EQ(check.value.files, first.files) << "in pieces of " << piece;
    }
  }
  return first;
}

// Archives whose listed files are all there and match: what the common writers make.
TEST(OvaTest, WholeArchivesMatch) {
  const std::string long_name = std::string(150, 'd') + ".vmdk";
  const std::string disk = testutil::DiskImage(5000);
  const std::vector<TarFile> long_named = {
      {"nebrix-amd64.mf", testutil::ManifestLine("SHA256", long_name, disk)},
      {long_name, disk},
  };
  struct Case {
    const char* name;
    std::string archive;
    int files;
  } cases[] = {
      {"SHA256", testutil::OvaFixture(VmName), 2},
      {"SHA1", TarArchive(OvaFiles(VmName, 3000, "SHA1")), 2},
      {"SHA512", TarArchive(OvaFiles(VmName, 3000, "SHA512")), 2},
      {"manifest first", TarArchive(Reordered(OvaFiles(VmName), {1, 0, 2})), 2},
      {"manifest last", TarArchive(Reordered(OvaFiles(VmName), {0, 2, 1})), 2},
      {"manifest last, SHA512", TarArchive(Reordered(OvaFiles(VmName, 3000, "SHA512"), {0, 2, 1})),
       2},
      {"disk of whole blocks", testutil::OvaFixture(VmName, 4096), 2},
      {"pax long name", TarArchive(long_named), 1},
      {"GNU long name", TarArchive(long_named, {.gnu = true}), 1},
      {"GNU base-256 sizes", TarArchive(OvaFiles(VmName), {.gnu = true, .base256_sizes = true}), 2},
      {"pax sizes", TarArchive(OvaFiles(VmName), {.pax_sizes = true}), 2},
      {"two kinds for one file",
       WithManifest(testutil::ManifestLine("SHA1", kDisk, Disk()) +
                    testutil::ManifestLine("SHA512", kDisk, Disk())),
       1},
      {"upper-case hex, white space around =, CRLF and blank lines",
       WithManifest("\r\nSHA256(" + kOvf + ") =\t" + Upper(testutil::HexDigest("SHA256", Ovf())) +
                    "\r\n \r\nSHA256(" + kDisk + ")= " + testutil::HexDigest("SHA256", Disk()) +
                    "  \r\n"),
       2},
      {"./ names, a directory, an empty file",
       TarArchive({{"./", "", '5'},
                   {"./empty", ""},
                   {"./" + kManifest, testutil::ManifestLine("SHA256", "empty", "")}}),
       1},
  };
  for (const Case& c : cases) {
    const vbox::OvaCheck check = Check(c.archive);
    EXPECT_EQ(check.damage, "") << c.name;
    EXPECT_TRUE(check.has_manifest) << c.name;
    EXPECT_EQ(check.files, c.files) << c.name;
  }
}

TEST(OvaTest, NoManifest) {
  const vbox::OvaCheck check = Check(TarArchive(Reordered(OvaFiles(VmName), {0, 2})));
  EXPECT_EQ(check.damage, "");
  EXPECT_FALSE(check.has_manifest);
}

// Every way an archive can be damaged, each found and named.
TEST(OvaTest, DamagedArchives) {
  const std::string whole = testutil::OvaFixture(VmName);
  // The disk's data starts after four blocks: the .ovf's header and data, the manifest's.
  const std::size_t disk_at = std::size_t{5} * 512;
  std::string changed = whole;
  changed[disk_at + 1234] ^= 0x01;
  std::string changed_disk = Disk();
  changed_disk[1234] ^= 0x01;
  std::vector<TarFile> manifest_last = Reordered(OvaFiles(VmName, 3000, "SHA512"), {0, 2, 1});
  manifest_last[1].data[0] ^= 0x20;
  std::string bad_checksum = whole;
  bad_checksum[std::size_t{2} * 512 + 10] ^= 0x01;  // inside the manifest's header
  std::vector<TarFile> too_many(OvaMaxFiles + 1, TarFile{"d/", "", '5'});

  struct Case {
    const char* name;
    std::string archive;
    std::string damage;
  } cases[] = {
      {"one byte of the disk changed", changed,
       kDisk + ": SHA256 digest is " + testutil::HexDigest("SHA256", changed_disk) +
           ", its manifest says " + testutil::HexDigest("SHA256", Disk())},
      {"one byte changed before a SHA512 manifest", TarArchive(manifest_last),
       kDisk + ": SHA512 digest is " + testutil::HexDigest("SHA512", manifest_last[1].data) +
           ", its manifest says " + testutil::HexDigest("SHA512", Disk())},
      {"cut short in the disk", whole.substr(0, disk_at + 1000),
       "the archive is cut short after 3560 bytes, in " + kDisk},
      {"cut short in a header", whole.substr(0, disk_at - 100),
       "the archive is cut short after 2460 bytes"},
      {"cut short before the end marker", whole.substr(0, whole.size() - 1024),
       "the archive is cut short after 5632 bytes"},
      {"a manifest line for a missing file",
       WithManifest(OvaFiles(VmName)[1].data + testutil::ManifestLine("SHA256", "gone.vmdk", "x")),
       "gone.vmdk: listed in its manifest but not in the archive"},
      {"a listed file that is a directory",
       TarArchive({{kManifest, testutil::ManifestLine("SHA1", "d", "")}, {"d", "", '5'}}),
       "d: listed in its manifest but not in the archive"},
      {"empty input", "", "not a tar archive"},
      {"zeros", std::string(8192, '\0'), "the archive holds no files"},
      {"a header overwritten with zeros",
       whole.substr(0, disk_at - 512) + std::string(512, '\0') + whole.substr(disk_at),
       "data after the end of the archive, at byte 2560"},
      {"a text file", "SHA256(a)= 00\n", "not a tar archive"},
      {"blocks of random bytes", testutil::DiskImage(4096), "not a tar archive"},
      {"a later header damaged", bad_checksum, "damaged tar header at byte 1024"},
      {"a file twice", TarArchive({{"a", "1"}, {"a", "2"}}), "a: in the archive twice"},
      {"two manifests", TarArchive({{"a.mf", ""}, {"b.mf", ""}}), "a second manifest, b.mf"},
      // After the pax header and its four blocks of data.
      {"a file name longer than the limit", TarArchive({{std::string(2000, 'n'), ""}}),
       "file name at byte 2560 is longer than 1024 bytes"},
      {"a GNU long name longer than the limit",
       TarArchive({{std::string(2000, 'n'), ""}}, {.gnu = true}),
       "file name at byte 0 is longer than 1024 bytes"},
      {"too many files", TarArchive(too_many), "more than 1024 files in the archive"},
      {"a manifest larger than the limit", WithManifest(std::string(OvaMaxManifestBytes + 1, '\n')),
       "manifest nebrix-amd64.mf is larger than 1048576 bytes"},
      {"a control byte in a name",
       TarArchive({{kManifest, testutil::ManifestLine("SHA1", "a\033[2Jb", "")}}),
       "a?[2Jb: listed in its manifest but not in the archive"},
  };
  for (const Case& c : cases) {
    const vbox::OvaCheck check = Check(c.archive);
    EXPECT_EQ(check.damage, c.damage) << c.name;
    EXPECT_EQ(check.files, 0) << c.name;
  }
}

// A manifest line that cannot be read fails the check, whatever is wrong with it.
TEST(OvaTest, UnreadableManifestLines) {
  const std::string hex = testutil::HexDigest("SHA256", Disk());
  const std::string lines[] = {
      "MD5(" + kDisk + ")= " + testutil::HexDigest("SHA1", Disk()).substr(0, 32),
      "SHA256(" + kDisk + ")= " + hex.substr(1),
      "SHA256(" + kDisk + ")= " + hex + "0",
      "SHA256(" + kDisk + ")= " + hex.substr(1) + "g",
      "SHA1(" + kDisk + ")= " + hex,
      "SHA256(" + kDisk + ") " + hex,
      "SHA256 " + kDisk + "= " + hex,
      "SHA256()= " + hex,
      "sha256(" + kDisk + ")= " + hex,
      hex + "  " + kDisk,
  };
  for (const std::string& line : lines) {
    const vbox::OvaCheck check = Check(WithManifest(OvaFiles(VmName)[1].data + line + "\n"));
    EXPECT_EQ(check.damage, "nebrix-amd64.mf, line 3 cannot be read: " + line);
  }
}

// A file is read once with the progress line, which is erased at the end; one that cannot
// be read is an error, not damage.
TEST(OvaTest, CheckOvaFile) {
  testutil::TempDir dir;
  const std::string ova = dir.Join("nebrix-amd64.ova");
  testutil::WriteFile(ova, testutil::OvaFixture(VmName, 1 << 20));

  testing::internal::CaptureStdout();
  utils::Result<vbox::OvaCheck> check = vbox::CheckOvaFile(ova);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(check.error) << check.error.text();
  EXPECT_EQ(check.value.damage, "");
  EXPECT_EQ(check.value.files, 2);
  EXPECT_TRUE(out.starts_with("\rVerifying: ")) << out;
  EXPECT_TRUE(out.ends_with(" MB (100.0%)\r\033[K")) << out;

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.Join("missing"), "open " + dir.Join("missing") + ": No such file or directory"},
      {dir.path(), "read " + dir.path() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    check = vbox::CheckOvaFile(c.path);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(check.error.text(), c.error);
  }
}

}  // namespace

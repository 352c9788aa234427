// Tests for the appliance image check: the manifest line reader as a table of literal lines,
// and small real OVAs in the exporter's layout and others, whole, unfit for checking and
// damaged in each way that matters, read from memory in pieces of several sizes, and one
// read from a file.
#include "vbox/ova.h"

#include <cctype>

#include <gtest/gtest.h>

#include "ova_fixture.h"
#include "settings.h"
#include "test_util.h"
#include "vbox/manifest.h"

namespace {

using testutil::HexDigest;
using testutil::ManifestLine;
using testutil::OvaFiles;
using testutil::OvaFixture;
using testutil::TarArchive;
using testutil::TarFile;

const std::string kOvf = "nebrix-amd64.ovf";
const std::string kManifest = "nebrix-amd64.mf";
const std::string kDisk = "nebrix-amd64-disk001.vmdk";

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The fixture's .ovf and disk (the same in every layout of a kind).
std::string Ovf(const std::string& kind = "SHA256") {
  return OvaFiles(VmName, {.kind = kind})[0].data;
}
std::string Disk() { return OvaFiles(VmName)[1].data; }

// The exporter's layout with its manifest (the last member) replaced by text.
std::string WithManifest(const std::string& text) {
  std::vector<TarFile> files = OvaFiles(VmName);
  files[2].data = text;
  return TarArchive(files);
}

// A file of the fixture's, in the given order; -1 stands for extra.
std::string Members(std::initializer_list<int> order, const TarFile& extra = {},
                    const testutil::OvaOptions& options = {}) {
  const std::vector<TarFile> files = OvaFiles(VmName, options);
  std::vector<TarFile> out;
  for (int i : order) out.push_back(i < 0 ? extra : files[static_cast<std::size_t>(i)]);
  return TarArchive(out);
}

struct Outcome {
  vbox::OvaCheck check;
  std::uint64_t reread = 0;  // bytes read again
};

// Checks archive, named nebrix-amd64.ova, fed whole and in pieces of 1, 7 and 511 bytes,
// which must all agree.
Outcome Check(const std::string& archive) {
  Outcome first;
  for (std::size_t piece : {archive.size(), std::size_t{1}, std::size_t{7}, std::size_t{511}}) {
    vbox::OvaReader reader("/Users/nebrix/Downloads/nebrix-amd64.ova");
    for (std::size_t at = 0; at < archive.size(); at += std::max<std::size_t>(piece, 1)) {
      if (!reader.Feed(archive.data() + at, std::min(piece, archive.size() - at))) break;
    }
    Outcome outcome;
    outcome.reread = reader.RereadBytes();
    std::uint64_t read = 0;
    utils::Result<vbox::OvaCheck> check =
        reader.Finish([&](std::uint64_t offset, char* into, std::size_t size) {
          EXPECT_LE(offset + size, archive.size());
          archive.copy(into, size, offset);
          read += size;
          return utils::Error();
        });
    EXPECT_FALSE(check.error) << check.error.text();
    EXPECT_EQ(read, outcome.reread);
    outcome.check = check.value;
    if (piece == archive.size()) {
      first = outcome;
    } else {
      EXPECT_EQ(outcome.check.damage, first.check.damage) << "in pieces of " << piece;
      EXPECT_EQ(outcome.check.unchecked, first.check.unchecked) << "in pieces of " << piece;
      EXPECT_EQ(outcome.check.files, first.check.files) << "in pieces of " << piece;
      EXPECT_EQ(outcome.reread, first.reread) << "in pieces of " << piece;
    }
  }
  return first;
}

// Every line form VirtualBox's own manifest reader takes, and what it refuses.
TEST(ManifestTest, Lines) {
  const std::string hex = HexDigest("SHA256", "x");
  const std::string sha1 = HexDigest("SHA1", "x");
  struct Case {
    std::string line;
    std::string attribute, name, value;  // when it is read
    std::string error;                   // when it is not
  } cases[] = {
      {"SHA256 (a.vmdk) = " + hex, "SHA256", "a.vmdk", hex, ""},
      {"SHA256(a.vmdk)= " + hex, "SHA256", "a.vmdk", hex, ""},
      {"SHA256(a.vmdk) = " + hex, "SHA256", "a.vmdk", hex, ""},
      {"SHA256(a.vmdk)=" + hex, "SHA256", "a.vmdk", hex, ""},
      {"\tSHA1\t(a.vmdk)\t=\t" + sha1 + " \t", "SHA1", "a.vmdk", sha1, ""},
      {"SHA256 (a.vmdk) = " + Upper(hex) + "\r", "SHA256", "a.vmdk", hex, ""},
      {"SHA256 (./a b (1).vmdk) = " + hex, "SHA256", "a b (1).vmdk", hex, ""},
      {"SHA256 (a)b) = " + hex, "SHA256", "a)b", hex, ""},
      {"MD5 (a.vmdk) = " + Upper(hex.substr(0, 32)), "MD5", "a.vmdk", Upper(hex.substr(0, 32)), ""},
      {"SIZE (a.vmdk) = 18446744073709551615", "SIZE", "a.vmdk", "18446744073709551615", ""},
      {"sha256 (a.vmdk) = anything", "sha256", "a.vmdk", "anything", ""},
      {"SHA3-256 (a.vmdk) = =", "SHA3-256", "a.vmdk", "=", ""},
      {"SHA256 a.vmdk = " + hex, "", "", "", "no \"(\" after the attribute SHA256"},
      {hex + "  a.vmdk", "", "", "", "no \"(\" after the attribute " + hex},
      {"SHA256 (a.vmdk) " + hex, "", "", "", "no \")=\" after the file name"},
      {"SHA256 (a.vmdk = " + hex, "", "", "", "no \")=\" after the file name"},
      {"SHA256 () = " + hex, "", "", "", "no file name"},
      {"SHA256 (a.vmdk) =  ", "", "", "", "no value after \"=\""},
      {"SHA256 (a.vmdk) = " + hex.substr(1), "", "", "",
       "the SHA256 value is not 64 hexadecimal digits"},
      {"SHA256 (a.vmdk) = " + hex + "0", "", "", "",
       "the SHA256 value is not 64 hexadecimal digits"},
      {"SHA1 (a.vmdk) = " + hex, "", "", "", "the SHA1 value is not 40 hexadecimal digits"},
      {"SHA512 (a.vmdk) = " + hex.substr(1) + "g" + hex, "", "", "",
       "the SHA512 value is not 128 hexadecimal digits"},
      {"MD5 (a.vmdk) = " + sha1, "", "", "", "the MD5 value is not 32 hexadecimal digits"},
      {"SIZE (a.vmdk) = 0x10", "", "", "", "the SIZE value is not a decimal number"},
      {"SIZE (a.vmdk) = 18446744073709551616", "", "", "",
       "the SIZE value is not a decimal number"},
  };
  for (const Case& c : cases) {
    utils::Result<vbox::ManifestLine> line = vbox::ParseManifestLine(c.line);
    EXPECT_EQ(line.error.text(), c.error) << c.line;
    EXPECT_EQ(line.value.attribute, c.attribute) << c.line;
    EXPECT_EQ(line.value.name, c.name) << c.line;
    EXPECT_EQ(line.value.value, c.value) << c.line;
  }
}

// A whole manifest: line ends, blank lines, the number of the line that cannot be read, and
// which lines give digests that can be checked.
TEST(ManifestTest, Text) {
  const std::string hex = HexDigest("SHA256", "x");
  utils::Result<vbox::Manifest> read = vbox::ParseManifest(
      "\r\n  \nSHA256 (a) = " + hex + "\r\nMD5 (b) = " + hex.substr(0, 32) + "\nSIZE (a) = 1",
      "m.mf");
  ASSERT_FALSE(read.error) << read.error.text();
  EXPECT_TRUE(read.value.any_digest);
  ASSERT_EQ(read.value.files.size(), 2u);
  EXPECT_EQ(read.value.files["a"][static_cast<std::size_t>(utils::DigestKind::kSha256)], hex);
  EXPECT_EQ(read.value.files["b"], vbox::ListedDigests{});

  read = vbox::ParseManifest("SIZE (a) = 1\nMD5 (a) = " + hex.substr(0, 32) + "\n", "m.mf");
  EXPECT_FALSE(read.error);
  EXPECT_FALSE(read.value.any_digest);

  read = vbox::ParseManifest("SHA256 (a) = " + hex + "\n\nSHA256 a = " + hex + "\n", "m\033.mf");
  EXPECT_EQ(read.error.text(),
            "line 3 of m?.mf cannot be read: no \"(\" after the attribute SHA256");
}

// Archives whose listed files are all there and match, as exporters make them; files are
// digested once, in the kind the manifest uses, unless the descriptor misleads the guess.
TEST(OvaTest, WholeArchivesMatch) {
  const std::string long_name = std::string(150, 'd') + ".vmdk";
  const std::string disk = testutil::DiskImage(5000);
  const std::vector<TarFile> long_named = {
      {long_name, disk},
      {kManifest, ManifestLine("SHA256", long_name, disk)},
  };
  const std::string ovf = Ovf();
  const std::string both =
      ManifestLine("SHA256", kOvf, ovf) + ManifestLine("SHA256", kDisk, Disk());
  const TarFile apple_double{"._" + kManifest, std::string("\0\5\26\7\0\2\0\0Mac OS X", 16)};
  const std::size_t disk_bytes = Disk().size();
  struct Case {
    const char* name;
    std::string archive;
    int files;
    std::uint64_t reread;
  } cases[] = {
      {"exporter, SHA256, OVF 2.0", OvaFixture(VmName), 2, 0},
      {"exporter, SHA1, OVF 1.0", OvaFixture(VmName, {.kind = "SHA1"}), 2, 0},
      {"exporter, SHA512: read again", OvaFixture(VmName, {.kind = "SHA512"}), 2, disk_bytes},
      {"manifest first", OvaFixture(VmName, {.manifest_first = true}), 2, 0},
      {"manifest first, SHA1", OvaFixture(VmName, {.kind = "SHA1", .manifest_first = true}), 2, 0},
      {"compact lines", OvaFixture(VmName, {.compact = true}), 2, 0},
      {"manifest before the .ovf", Members({2, 0, 1}), 2, 0},
      {"no .ovf: the manifest named like the archive",
       Members({1, -1}, {kManifest, ManifestLine("SHA256", kDisk, Disk())}), 1, 0},
      {"._ file before the manifest", Members({0, 1, -1, 2}, apple_double), 2, 0},
      {"._ file after the manifest", Members({0, 1, 2, -1}, apple_double), 2, 0},
      {"._ file first, manifest before the .ovf", Members({-1, 2, 0, 1}, apple_double), 2, 0},
      {"SHA1 lines after an OVF 2.0 descriptor: read again",
       WithManifest(ManifestLine("SHA1", kOvf, ovf) + ManifestLine("SHA1", kDisk, Disk())), 2,
       disk_bytes},
      {"MD5 and SIZE lines beside",
       WithManifest("MD5 (" + kDisk + ") = " + HexDigest("SHA256", "x").substr(0, 32) + "\n" +
                    both + "SIZE (" + kDisk + ") = 3000\nSIZE (" + kOvf + ") = 1\n"),
       2, 0},
      {"two kinds for one file",
       WithManifest(ManifestLine("SHA256", kDisk, Disk()) + ManifestLine("SHA1", kDisk, Disk())), 1,
       disk_bytes},
      {"tabs, CRLF, blank lines and upper-case hex",
       WithManifest("\r\nSHA256\t(" + kOvf + ")\t=\t" + Upper(HexDigest("SHA256", ovf)) +
                    "\r\n \r\n\tSHA256(" + kDisk + ")= " + HexDigest("SHA256", Disk()) + "  \r\n"),
       2, 0},
      {"disk of whole blocks", OvaFixture(VmName, {.disk_bytes = 4096}), 2, 0},
      {"pax long name", TarArchive(long_named), 1, 0},
      {"GNU long name", TarArchive(long_named, {.gnu = true}), 1, 0},
      {"GNU base-256 sizes", TarArchive(OvaFiles(VmName), {.gnu = true, .base256_sizes = true}), 2,
       0},
      {"pax sizes", TarArchive(OvaFiles(VmName), {.pax_sizes = true}), 2, 0},
      {"./ names, a directory, an empty file",
       TarArchive({{"./", "", '5'},
                   {"./empty", ""},
                   {"./" + kManifest, ManifestLine("SHA256", "empty", "", true)}}),
       1, 0},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Check(c.archive);
    EXPECT_EQ(outcome.check.damage, "") << c.name;
    EXPECT_EQ(outcome.check.unchecked, "") << c.name;
    EXPECT_EQ(outcome.check.files, c.files) << c.name;
    EXPECT_EQ(outcome.reread, c.reread) << c.name;
  }
}

// Archives that are whole as far as the check can tell, but that it cannot check: it says
// why, and nothing counts as damage.
TEST(OvaTest, CannotBeChecked) {
  const std::string hex = HexDigest("SHA256", Disk());
  struct Case {
    const char* name;
    std::string archive;
    std::string unchecked;
  } cases[] = {
      {"no manifest", Members({0, 1}), "it holds no manifest nebrix-amd64.mf"},
      {"a manifest named otherwise", Members({0, 1, -1}, {"other.mf", ""}),
       "it holds no manifest nebrix-amd64.mf"},
      {"no .ovf, and a manifest named otherwise", Members({1, -1}, {"appliance.mf", ""}),
       "it holds no manifest nebrix-amd64.mf"},
      {"only the ._ file", Members({0, 1, -1}, {"._" + kManifest, std::string("\0\5\26\7", 4)}),
       "it holds no manifest nebrix-amd64.mf"},
      {"a line that cannot be read",
       WithManifest(ManifestLine("SHA256", kDisk, Disk()) + "SHA256 " + kDisk + " = " + hex + "\n"),
       "line 2 of nebrix-amd64.mf cannot be read: no \"(\" after the attribute SHA256"},
      {"a line that cannot be read, although another one does not match",
       WithManifest(ManifestLine("SHA256", kDisk, "other") + "SHA1 (" + kDisk + ") = " + hex +
                    "\n"),
       "line 2 of nebrix-amd64.mf cannot be read: the SHA1 value is not 40 hexadecimal digits"},
      {"only kinds that are not checked",
       WithManifest("MD5 (" + kDisk + ") = " + hex.substr(0, 32) + "\nSIZE (" + kDisk +
                    ") = 3000\nSHA384 (" + kDisk + ") = " + hex + "\n"),
       "nebrix-amd64.mf lists no SHA1, SHA256 or SHA512 digest"},
      {"an empty manifest", WithManifest(""),
       "nebrix-amd64.mf lists no SHA1, SHA256 or SHA512 digest"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Check(c.archive);
    EXPECT_EQ(outcome.check.damage, "") << c.name;
    EXPECT_EQ(outcome.check.unchecked, c.unchecked) << c.name;
    EXPECT_EQ(outcome.check.files, 0) << c.name;
    EXPECT_EQ(outcome.reread, 0u) << c.name;
  }
}

// Every way an archive can be proven damaged, each found and named.
TEST(OvaTest, DamagedArchives) {
  const std::string whole = OvaFixture(VmName);
  const std::size_t disk_at = whole.find(Disk());
  const std::size_t manifest_at = disk_at + 3072;  // its header, after the disk's 6 blocks
  std::string changed = whole;
  changed[disk_at + 1234] ^= 0x01;
  std::string changed_disk = Disk();
  changed_disk[1234] ^= 0x01;
  std::string changed_sha1 = OvaFixture(VmName, {.kind = "SHA1"});
  changed_sha1[changed_sha1.find(Disk()) + 1234] ^= 0x01;
  std::string changed_first = OvaFixture(VmName, {.manifest_first = true});
  changed_first[changed_first.find(Disk()) + 1234] ^= 0x01;
  std::string bad_checksum = whole;
  bad_checksum[disk_at - 512 + 10] ^= 0x01;  // inside the disk's header
  std::vector<TarFile> too_many(OvaMaxFiles + 1, TarFile{"d/", "", '5'});
  const std::string listed = OvaFiles(VmName)[2].data;
  auto differs = [&](const std::string& kind) {
    return kDisk + ": " + kind + " digest is " + HexDigest(kind, changed_disk) +
           ", its manifest says " + HexDigest(kind, Disk());
  };

  struct Case {
    const char* name;
    std::string archive;
    std::string damage;
  } cases[] = {
      {"one byte of the disk changed", changed, differs("SHA256")},
      {"one byte changed, SHA1 manifest", changed_sha1, differs("SHA1")},
      {"one byte changed, manifest first", changed_first, differs("SHA256")},
      {"cut short in the disk", whole.substr(0, disk_at + 1000),
       "the archive is cut short after " + std::to_string(disk_at + 1000) + " bytes, in " + kDisk},
      {"cut short before the manifest", whole.substr(0, manifest_at),
       "the archive is cut short after " + std::to_string(manifest_at) + " bytes"},
      {"cut short in the manifest", whole.substr(0, manifest_at + 600),
       "the archive is cut short after " + std::to_string(manifest_at + 600) + " bytes, in " +
           kManifest},
      {"cut short before the end marker", whole.substr(0, whole.size() - 1024),
       "the archive is cut short after " + std::to_string(whole.size() - 1024) + " bytes"},
      {"a digest line for a missing file",
       WithManifest(listed + ManifestLine("SHA256", "gone.vmdk", "x")),
       "gone.vmdk: listed in its manifest but not in the archive"},
      {"a SIZE line for a missing file", WithManifest(listed + "SIZE (gone.vmdk) = 1\n"),
       "gone.vmdk: listed in its manifest but not in the archive"},
      {"a listed file that is a directory",
       TarArchive({{kManifest, ManifestLine("SHA1", "d", "")}, {"d", "", '5'}}),
       "d: listed in its manifest but not in the archive"},
      {"empty input", "", "not a tar archive"},
      {"zeros", std::string(8192, '\0'), "the archive holds no files"},
      {"a header overwritten with zeros",
       whole.substr(0, disk_at - 512) + std::string(512, '\0') + whole.substr(disk_at),
       "data after the end of the archive, at byte " + std::to_string(disk_at)},
      {"a text file", "SHA256(a)= 00\n", "not a tar archive"},
      {"blocks of random bytes", testutil::DiskImage(4096), "not a tar archive"},
      {"a later header damaged", bad_checksum,
       "damaged tar header at byte " + std::to_string(disk_at - 512)},
      {"a file twice", TarArchive({{"a", "1"}, {"a", "2"}}), "a: in the archive twice"},
      {"the manifest twice", TarArchive({{kManifest, ""}, {kManifest, ""}}),
       kManifest + ": in the archive twice"},
      // After the pax header and its four blocks of data.
      {"a file name longer than the limit", TarArchive({{std::string(2000, 'n'), ""}}),
       "file name at byte 2560 is longer than 1024 bytes"},
      {"a GNU long name longer than the limit",
       TarArchive({{std::string(2000, 'n'), ""}}, {.gnu = true}),
       "file name at byte 0 is longer than 1024 bytes"},
      {"too many files", TarArchive(too_many), "more than 1024 files in the archive"},
      {"a manifest larger than the limit", WithManifest(std::string(OvaMaxManifestBytes + 1, '\n')),
       "manifest nebrix-amd64.mf is larger than 1048576 bytes"},
      {"a manifest larger than the limit, before the .ovf",
       TarArchive({{kManifest, std::string(OvaMaxManifestBytes + 1, '\n')}, {kOvf, ""}}),
       "manifest nebrix-amd64.mf is larger than 1048576 bytes"},
      {"a control byte in a name", TarArchive({{kManifest, ManifestLine("SHA1", "a\033[2Jb", "")}}),
       "a?[2Jb: listed in its manifest but not in the archive"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Check(c.archive);
    EXPECT_EQ(outcome.check.damage, c.damage) << c.name;
    EXPECT_EQ(outcome.check.files, 0) << c.name;
  }
}

// A file is read with the progress line, which is erased at the end; one that cannot be read
// is an error, not damage, and prints nothing.
TEST(OvaTest, CheckOvaFile) {
  testutil::TempDir dir;
  const std::string ova = dir.Join("nebrix-amd64.ova");
  testutil::WriteFile(ova, OvaFixture(VmName, {.disk_bytes = 1 << 20}));
  // With a SHA512 manifest after an OVF 2.0 descriptor, the disk is read again.
  const std::string sha512 = dir.Join("sha512.ova");
  const std::string changed = dir.Join("changed.ova");
  std::string archive = OvaFixture(VmName, {.disk_bytes = 1 << 20, .kind = "SHA512"});
  testutil::WriteFile(sha512, archive);
  archive[archive.size() / 2] ^= 0x01;
  testutil::WriteFile(changed, archive);

  testing::internal::CaptureStdout();
  utils::Result<vbox::OvaCheck> check = vbox::CheckOvaFile(ova);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(check.error) << check.error.text();
  EXPECT_EQ(check.value.damage, "");
  EXPECT_EQ(check.value.files, 2);
  EXPECT_TRUE(out.starts_with("\rVerifying: ")) << out;
  EXPECT_TRUE(out.ends_with(" MB (100.0%)\r\033[K")) << out;

  for (const std::string& path : {sha512, changed}) {
    testing::internal::CaptureStdout();
    check = vbox::CheckOvaFile(path);
    out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(check.error) << check.error.text();
    EXPECT_EQ(check.value.files, path == sha512 ? 2 : 0);
    EXPECT_EQ(check.value.damage.starts_with(kDisk + ": SHA512 digest is "), path == changed)
        << check.value.damage;
    EXPECT_TRUE(out.ends_with("\r\033[K")) << out;
  }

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
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.path;
    EXPECT_EQ(check.error.text(), c.error);
  }
}

}  // namespace

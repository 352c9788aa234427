// Small real appliance images for the tests and the sandbox: tar archives as VirtualBox's
// exporter and other tools write them, holding an .ovf, a disk and a manifest.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testutil {

// One member of a tar archive; type '0' is a file, '5' a directory.
struct TarFile {
  std::string name;
  std::string data;
  char type = '0';
};

struct TarOptions {
  // GNU headers, with names over 100 bytes in "././@LongLink" members; otherwise POSIX
  // headers, with such names in pax extended headers.
  bool gnu = false;
  // Sizes in base-256, as GNU tar writes those of 8 GiB and more.
  bool base256_sizes = false;
  // Sizes in pax extended headers, with 0 in the ustar header.
  bool pax_sizes = false;
  // The owner and group names in each header.
  std::string user = "nebrix";
  std::string group = "staff";
};

// The tar archive of files, ended by two zero blocks.
std::string TarArchive(const std::vector<TarFile>& files, const TarOptions& options = {});

// The digest of data in lower-case hexadecimal; kind is SHA1, SHA256 or SHA512.
std::string HexDigest(const std::string& kind, const std::string& data);

// A manifest line for data as VirtualBox's exporter writes it, "KIND (name) = hex", or, when
// compact, as other exporters do, "KIND(name)= hex"; KIND being SHA1, SHA256 or SHA512.
std::string ManifestLine(const std::string& kind, const std::string& name, const std::string& data,
                         bool compact = false);

// The appliance's VM disk: disk_bytes of pseudo-random data.
std::string DiskImage(std::size_t disk_bytes);

// How an appliance image is made.
struct OvaOptions {
  std::size_t disk_bytes = 3000;
  // The manifest's kind of digest: SHA256 with an OVF 2.0 descriptor, SHA1 with an OVF 1.0
  // one, as VirtualBox exports them; SHA512 (which it does not write) with OVF 2.0.
  std::string kind = "SHA256";
  // The manifest right after the .ovf, as other exporters put it, instead of last.
  bool manifest_first = false;
  // Manifest lines in the compact form, "KIND(name)= hex".
  bool compact = false;
};

// The members of an appliance for the VM vm_name as VirtualBox exports it: the .ovf
// descriptor, the disk, and last the manifest with a line for each of the other two. With
// options.manifest_first, the manifest comes second.
std::vector<TarFile> OvaFiles(const std::string& vm_name, const OvaOptions& options = {});

// TarArchive of OvaFiles, in ustar headers as VirtualBox writes them: an appliance image the
// VBoxManage stand-in imports as vm_name.
std::string OvaFixture(const std::string& vm_name, const OvaOptions& options = {});

}  // namespace testutil

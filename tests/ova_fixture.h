// Small real appliance images for the tests and the sandbox: tar archives as common tools
// write them, holding an .ovf, a disk and a manifest.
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
};

// The tar archive of files, ended by two zero blocks.
std::string TarArchive(const std::vector<TarFile>& files, const TarOptions& options = {});

// The digest of data in lower-case hexadecimal; kind is SHA1, SHA256 or SHA512.
std::string HexDigest(const std::string& kind, const std::string& data);

// A manifest line for data: "KIND(name)= hex", KIND being SHA1, SHA256 or SHA512.
std::string ManifestLine(const std::string& kind, const std::string& name, const std::string& data);

// The appliance's VM disk: disk_bytes of pseudo-random data.
std::string DiskImage(std::size_t disk_bytes);

// The members of an appliance for the VM vm_name, as VirtualBox exports them: the .ovf, the
// manifest with a kind line for each of the other two, and the disk.
std::vector<TarFile> OvaFiles(const std::string& vm_name, std::size_t disk_bytes = 3000,
                              const std::string& kind = "SHA256");

// TarArchive of OvaFiles: an appliance image the VBoxManage stand-in imports as vm_name.
std::string OvaFixture(const std::string& vm_name, std::size_t disk_bytes = 3000);

}  // namespace testutil

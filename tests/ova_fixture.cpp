// Small real appliance images for the tests and the sandbox.
#include "ova_fixture.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testutil {

namespace {

constexpr std::size_t kBlock = 512;

void PutOctal(char* field, std::size_t width, unsigned long long value) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), value);
}

std::string Header(const std::string& name, unsigned long long size, char type,
                   const TarOptions& options) {
  char h[kBlock] = {};
  std::copy_n(name.data(), std::min<std::size_t>(name.size(), 100), h);
  PutOctal(h + 100, 8, 0644);
  PutOctal(h + 108, 8, 0);
  PutOctal(h + 116, 8, 0);
  if (options.base256_sizes) {
    h[124] = static_cast<char>(0x80);
    for (int i = 11; i > 0; --i, size >>= 8) h[124 + i] = static_cast<char>(size & 0xff);
  } else {
    PutOctal(h + 124, 12, size);
  }
  PutOctal(h + 136, 12, 1700000000);
  h[156] = type;
  // POSIX: "ustar", NUL, version "00"; GNU: "ustar", two spaces, NUL.
  const char* magic = options.gnu ? "ustar  " : "ustar\00000";
  std::copy_n(magic, 8, h + 257);
  std::copy_n(options.user.data(), std::min<std::size_t>(options.user.size(), 31), h + 265);
  std::copy_n(options.group.data(), std::min<std::size_t>(options.group.size(), 31), h + 297);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);  // six digits, a NUL, and the space kept from above
  return std::string(h, kBlock);
}

std::string Padded(std::string data) {
  data.resize((data.size() + kBlock - 1) / kBlock * kBlock, '\0');
  return data;
}

// A pax record, "<length> key=value\n", whose length counts its own digits.
std::string PaxRecord(const std::string& key, const std::string& value) {
  const std::size_t body = key.size() + value.size() + 3;  // space, "=", newline
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

}  // namespace

std::string TarArchive(const std::vector<TarFile>& files, const TarOptions& options) {
  std::string tar;
  for (const TarFile& file : files) {
    const bool long_name = file.name.size() > 100;
    std::string pax;
    if (long_name && !options.gnu) pax += PaxRecord("path", file.name);
    if (options.pax_sizes) pax += PaxRecord("size", std::to_string(file.data.size()));
    if (!pax.empty()) {
      tar += Header("PaxHeaders/" + file.name.substr(0, 80), pax.size(), 'x', options);
      tar += Padded(pax);
    }
    if (long_name && options.gnu) {
      const std::string name = file.name + '\0';
      tar += Header("././@LongLink", name.size(), 'L', options);
      tar += Padded(name);
    }
    tar += Header(file.name, options.pax_sizes ? 0 : file.data.size(), file.type, options);
    tar += Padded(file.data);
  }
  return tar + std::string(2 * kBlock, '\0');
}

std::string HexDigest(const std::string& kind, const std::string& data) {
  const EVP_MD* md = kind == "SHA1"     ? EVP_sha1()
                     : kind == "SHA256" ? EVP_sha256()
                     : kind == "SHA512" ? EVP_sha512()
                                        : nullptr;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), digest, &size, md, nullptr) != 1) {
    throw std::runtime_error("cannot digest with " + kind);
  }
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::string ManifestLine(const std::string& kind, const std::string& name, const std::string& data,
                         bool compact) {
  return kind + (compact ? "(" : " (") + name + (compact ? ")= " : ") = ") + HexDigest(kind, data) +
         "\n";
}

std::string DiskImage(std::size_t disk_bytes) {
  std::string disk(disk_bytes, '\0');
  unsigned long long state = 0x6e6562726978ULL;
  for (char& c : disk) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(state >> 56);
  }
  return disk;
}

std::vector<TarFile> OvaFiles(const std::string& vm_name, const OvaOptions& options) {
  const std::string disk_name = vm_name + "-disk001.vmdk";
  // VirtualBox writes OVF 1.0 with SHA1 manifests and OVF 2.0 with SHA256 ones.
  const std::string version = options.kind == "SHA1" ? "1" : "2";
  const std::string ns = "http://schemas.dmtf.org/ovf/envelope/" + version;
  const std::string ovf =
      "<?xml version=\"1.0\"?>\n"
      "<Envelope ovf:version=\"" +
      version + ".0\" xml:lang=\"en-US\" xmlns=\"" + ns + "\" xmlns:ovf=\"" + ns +
      "\" xmlns:vbox=\"http://www.virtualbox.org/ovf/machine\">\n"
      "  <References>\n"
      "    <File ovf:id=\"file1\" ovf:href=\"" +
      disk_name +
      "\"/>\n"
      "  </References>\n"
      "  <VirtualSystem ovf:id=\"" +
      vm_name + "\">\n    <Name>" + vm_name + "</Name>\n  </VirtualSystem>\n</Envelope>\n";
  const std::string disk = DiskImage(options.disk_bytes);
  const std::string manifest = ManifestLine(options.kind, vm_name + ".ovf", ovf, options.compact) +
                               ManifestLine(options.kind, disk_name, disk, options.compact);
  if (options.manifest_first) {
    return {{vm_name + ".ovf", ovf}, {vm_name + ".mf", manifest}, {disk_name, disk}};
  }
  return {{vm_name + ".ovf", ovf}, {disk_name, disk}, {vm_name + ".mf", manifest}};
}

std::string OvaFixture(const std::string& vm_name, const OvaOptions& options) {
  // The owner and group names VirtualBox 7.1 writes in the headers of its exports.
  return TarArchive(
      OvaFiles(vm_name, options),
      {.user = options.kind == "SHA1" ? "vboxovf10" : "vboxovf20", .group = "vbox_v7.1.6r167084"});
}

}  // namespace testutil

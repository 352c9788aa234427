// Digests: the names and sizes of the kinds, hexadecimal text, and the SHA-256 of a file.
#include "utils/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "utils/io.h"

namespace utils {

namespace {

constexpr std::size_t kChunkSize = std::size_t{256} * 1024;

}  // namespace

const char* DigestName(DigestKind kind) {
  switch (kind) {
    case DigestKind::kSha1:
      return "SHA1";
    case DigestKind::kSha256:
      return "SHA256";
    case DigestKind::kSha512:
      return "SHA512";
  }
  return "";
}

std::size_t DigestSize(DigestKind kind) {
  switch (kind) {
    case DigestKind::kSha1:
      return 20;
    case DigestKind::kSha256:
      return 32;
    case DigestKind::kSha512:
      return 64;
  }
  return 0;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

utils::Result<std::string> FileSha256(const std::string& path) {
  const int fd = utils::RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    return {"", utils::Error::Format("open %s: %s", path.c_str(), std::strerror(errno))};
  }

  Digest digest(DigestKind::kSha256);
  utils::Error error = digest.error();
  std::vector<char> buffer(kChunkSize);
  while (!error) {
    const ssize_t n = utils::RetryOnEintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (n < 0) {
      error = utils::Error::Format("read %s: %s", path.c_str(), std::strerror(errno));
    } else if (n == 0) {
      break;
    } else {
      error = digest.Update(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (error) {
    return {"", error};
  }
  utils::Result<std::string> raw = digest.Finish();
  if (raw.error) {
    return raw;
  }
  return {Hex(raw.value), {}};
}

}  // namespace utils

// SHA-1, SHA-256 and SHA-512 digests, computed as a stream, and the SHA-256 of a file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

// The digest kinds the installer checks files with.
enum class DigestKind { kSha1, kSha256, kSha512 };

// Every kind, in the order of the enum, and a kind's place in it.
inline constexpr DigestKind AllDigestKinds[] = {DigestKind::kSha1, DigestKind::kSha256,
                                                DigestKind::kSha512};
constexpr std::size_t DigestIndex(DigestKind kind) { return static_cast<std::size_t>(kind); }

// The kind's name as manifests write it: "SHA1", "SHA256", "SHA512".
const char* DigestName(DigestKind kind);
// The number of bytes in a digest of the kind.
std::size_t DigestSize(DigestKind kind);

// The bytes as lower-case hexadecimal digits, two per byte.
std::string Hex(std::string_view bytes);

// The SHA-256 digest of the file's contents, as 64 lower-case hexadecimal digits. The file
// is read in chunks and never held in memory as a whole.
utils::Result<std::string> FileSha256(const std::string& path);

// An incremental digest computation; each platform supplies it from its crypto library.
class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  DigestKind kind() const { return kind_; }
  // An error from setting up the computation; Update and Finish do nothing after one.
  const utils::Error& error() const { return error_; }
  utils::Error Update(const void* data, std::size_t size);
  // The raw bytes of the digest, DigestSize(kind()) of them.
  utils::Result<std::string> Finish();

 private:
  struct State;
  DigestKind kind_;
  std::unique_ptr<State> state_;
  utils::Error error_;
};

}  // namespace utils

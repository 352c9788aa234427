// SHA-256 digests of files, read as a stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "utils/error.h"

namespace utils {

// The SHA-256 digest of the file's contents, as 64 lower-case hexadecimal digits. The file
// is read in chunks and never held in memory as a whole.
utils::Result<std::string> FileSha256(const std::string& path);

// An incremental SHA-256 computation; each platform supplies it from its crypto library.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // An error from setting up the computation; Update and Finish do nothing after one.
  const utils::Error& error() const { return error_; }
  utils::Error Update(const void* data, std::size_t size);
  // The 32 bytes of the digest.
  utils::Result<std::string> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
  utils::Error error_;
};

}  // namespace utils

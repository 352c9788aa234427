// SHA-256 through CommonCrypto.
#include <CommonCrypto/CommonDigest.h>

#include "utils/sha256.h"

namespace utils {

struct Sha256::State {
  CC_SHA256_CTX context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { CC_SHA256_Init(&state_->context); }

Sha256::~Sha256() = default;

utils::Error Sha256::Update(const void* data, std::size_t size) {
  // CC_SHA256_Update takes a 32-bit length, so large spans go in pieces.
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    CC_LONG piece = size > 0x40000000 ? 0x40000000 : static_cast<CC_LONG>(size);
    CC_SHA256_Update(&state_->context, bytes, piece);
    bytes += piece;
    size -= piece;
  }
  return {};
}

utils::Result<std::string> Sha256::Finish() {
  unsigned char digest[CC_SHA256_DIGEST_LENGTH];
  CC_SHA256_Final(digest, &state_->context);
  return {std::string(reinterpret_cast<const char*>(digest), sizeof digest), {}};
}

}  // namespace utils

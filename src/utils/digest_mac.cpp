// Digests through CommonCrypto.
#include <CommonCrypto/CommonDigest.h>

#include "utils/digest.h"

namespace utils {

namespace {

// CommonCrypto's update calls take a 32-bit length, so large spans go in pieces.
template <typename Context, typename Update>
void UpdateInPieces(Context* context, Update update, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const CC_LONG piece = size > 0x40000000 ? 0x40000000 : static_cast<CC_LONG>(size);
    update(context, bytes, piece);
    bytes += piece;
    size -= piece;
  }
}

}  // namespace

// One context for each kind; kind_ says which one is in use.
struct Digest::State {
  CC_SHA1_CTX sha1;
  CC_SHA256_CTX sha256;
  CC_SHA512_CTX sha512;
};

Digest::Digest(DigestKind kind) : kind_(kind), state_(std::make_unique<State>()) {
  switch (kind_) {
    case DigestKind::kSha1:
      CC_SHA1_Init(&state_->sha1);
      break;
    case DigestKind::kSha256:
      CC_SHA256_Init(&state_->sha256);
      break;
    case DigestKind::kSha512:
      CC_SHA512_Init(&state_->sha512);
      break;
  }
}

Digest::~Digest() = default;

utils::Error Digest::Update(const void* data, std::size_t size) {
  switch (kind_) {
    case DigestKind::kSha1:
      UpdateInPieces(&state_->sha1, CC_SHA1_Update, data, size);
      break;
    case DigestKind::kSha256:
      UpdateInPieces(&state_->sha256, CC_SHA256_Update, data, size);
      break;
    case DigestKind::kSha512:
      UpdateInPieces(&state_->sha512, CC_SHA512_Update, data, size);
      break;
  }
  return {};
}

utils::Result<std::string> Digest::Finish() {
  unsigned char digest[CC_SHA512_DIGEST_LENGTH];
  switch (kind_) {
    case DigestKind::kSha1:
      CC_SHA1_Final(digest, &state_->sha1);
      break;
    case DigestKind::kSha256:
      CC_SHA256_Final(digest, &state_->sha256);
      break;
    case DigestKind::kSha512:
      CC_SHA512_Final(digest, &state_->sha512);
      break;
  }
  return {std::string(reinterpret_cast<const char*>(digest), DigestSize(kind_)), {}};
}

}  // namespace utils

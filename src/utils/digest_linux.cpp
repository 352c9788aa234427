// Digests through OpenSSL's EVP digest interface.
#include <openssl/err.h>
#include <openssl/evp.h>

#include "utils/digest.h"

namespace utils {

namespace {

utils::Error OpenSslError(const char* action, DigestKind kind) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return utils::Error::Format("%s %s digest: %s", action, DigestName(kind), text);
}

const EVP_MD* Algorithm(DigestKind kind) {
  switch (kind) {
    case DigestKind::kSha1:
      return EVP_sha1();
    case DigestKind::kSha256:
      return EVP_sha256();
    case DigestKind::kSha512:
      return EVP_sha512();
  }
  return nullptr;
}

}  // namespace

struct Digest::State {
  EVP_MD_CTX* context = nullptr;
};

Digest::Digest(DigestKind kind) : kind_(kind), state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr) {
    error_ = OpenSslError("cannot allocate a", kind);
  } else if (EVP_DigestInit_ex(state_->context, Algorithm(kind), nullptr) != 1) {
    error_ = OpenSslError("cannot start a", kind);
  }
}

Digest::~Digest() { EVP_MD_CTX_free(state_->context); }

utils::Error Digest::Update(const void* data, std::size_t size) {
  if (error_) {
    return error_;
  }
  if (EVP_DigestUpdate(state_->context, data, size) != 1) {
    return OpenSslError("cannot update the", kind_);
  }
  return {};
}

utils::Result<std::string> Digest::Finish() {
  if (error_) {
    return {"", error_};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->context, digest, &size) != 1) {
    return {"", OpenSslError("cannot finish the", kind_)};
  }
  return {std::string(reinterpret_cast<const char*>(digest), size), {}};
}

}  // namespace utils

// SHA-256 through OpenSSL's EVP digest interface.
#include <openssl/err.h>
#include <openssl/evp.h>

#include "utils/sha256.h"

namespace utils {

namespace {

utils::Error OpenSslError(const char* action) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return utils::Error::Format("%s: %s", action, text);
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr) {
    error_ = OpenSslError("cannot allocate a digest context");
  } else if (EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    error_ = OpenSslError("cannot start a SHA-256 digest");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

utils::Error Sha256::Update(const void* data, std::size_t size) {
  if (error_) {
    return error_;
  }
  if (EVP_DigestUpdate(state_->context, data, size) != 1) {
    return OpenSslError("SHA-256 digest update failed");
  }
  return {};
}

utils::Result<std::string> Sha256::Finish() {
  if (error_) {
    return {"", error_};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->context, digest, &size) != 1) {
    return {"", OpenSslError("SHA-256 digest failed")};
  }
  return {std::string(reinterpret_cast<const char*>(digest), size), {}};
}

}  // namespace utils

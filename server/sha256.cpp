/*
 * Wraps one OpenSSL digest context for the life of the object: the constructor starts the hash,
 * update feeds it, and finishHex closes it and writes the digest as text. hexOf runs that sequence
 * for data already in memory.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace hoistr::server {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Both fail only when memory runs out, which this server does not survive anyway.
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256::update(const void* data, size_t size) {
  // An empty piece adds nothing to a hash, so it is skipped, and its pointer may be null.
  if (size > 0) EVP_DigestUpdate(ctx_, data, size);
}

std::string Sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string Sha256::hexOf(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.finishHex();
}

}  // namespace hoistr::server

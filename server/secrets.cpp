/*
 * Makes names and tokens as random bytes written in lowercase hexadecimal, and accepts text from
 * outside only in that alphabet and at an exact length. Generators and checks go in pairs: 16
 * random bytes give the 32 characters that isUploadId and isSlug demand, so a change to one side
 * needs the other.
 */
#include "secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace hoistr::server {
namespace {

Result<std::string> randomHex(size_t bytes) {
  unsigned char buf[64];
  // The size is checked first, so RAND_bytes can't write past buf and the cast to int loses
  // nothing.
  if (bytes > sizeof buf || RAND_bytes(buf, static_cast<int>(bytes)) != 1) {
    return fail(Error("the random generator failed"));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    // High half first: the byte 0x3f becomes "3f".
    out.push_back(kHex[buf[i] >> 4]);
    out.push_back(kHex[buf[i] & 15]);
  }
  return out;
}

bool isLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<std::string> newUploadId() {
  return randomHex(16);
}
Result<std::string> newSlug() {
  return randomHex(16);
}
Result<std::string> newToken() {
  return randomHex(32);
}

bool isUploadId(std::string_view text) {
  return isLowerHex(text, 32);
}
bool isSlug(std::string_view text) {
  return isLowerHex(text, 32);
}
bool isDigestText(std::string_view text) {
  return isLowerHex(text, 64);
}

bool sameSecret(std::string_view offered, std::string_view stored) {
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int na = 0, nb = 0;
  if (EVP_Digest(offered.data(), offered.size(), a, &na, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(stored.data(), stored.size(), b, &nb, EVP_sha256(), nullptr) != 1) {
    // A failed digest counts as no match.
    return false;
  }
  return na == nb && CRYPTO_memcmp(a, b, na) == 0;
}

}  // namespace hoistr::server

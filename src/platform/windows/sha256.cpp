#include "platform/sha256.h"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <cstdlib>

namespace hoistr::platform {
namespace {

// The system's SHA-256 provider, opened once for the process and shared by every
// hash; it uses the CPU's SHA instructions where there are any.
BCRYPT_ALG_HANDLE provider() {
  static BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
      std::abort();
    }
    return opened;
  }();
  return algorithm;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

// The system fails only when it cannot allocate or has no SHA-256 at all;
// neither leaves anything sensible to do, so the process stops.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (BCryptCreateHash(provider(), &state_->hash, nullptr, 0, nullptr, 0, 0) < 0) std::abort();
}

Sha256::~Sha256() = default;

void Sha256::update(const char* data, size_t size) {
  while (size > 0) {
    ULONG chunk = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data));
    if (BCryptHashData(state_->hash, bytes, chunk, 0) < 0) std::abort();
    data += chunk;
    size -= chunk;
  }
}

Sha256::Digest Sha256::finish() {
  Digest digest;
  if (BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0) < 0) {
    std::abort();
  }
  return digest;
}

Sha256::Digest Sha256::digestSoFar() const {
  State copy;
  if (BCryptDuplicateHash(state_->hash, &copy.hash, nullptr, 0, 0) < 0) std::abort();
  Digest digest;
  if (BCryptFinishHash(copy.hash, digest.data(), static_cast<ULONG>(digest.size()), 0) < 0) {
    std::abort();
  }
  return digest;
}

}  // namespace hoistr::platform

// Sha256 is one SHA-256 computation fed in chunks. It hides the library that does
// the work (OpenSSL's EVP interface on POSIX, BCrypt on Windows; both use the
// CPU's SHA instructions), so nothing else includes its headers. One object
// belongs to one thread at a time; separate objects are independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace hoistr::platform {

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Feeds bytes into the hash. Never fails.
  void update(const char* data, size_t size);
  // The digest of everything fed so far; the object is then spent.
  Digest finish();
  // The digest of everything fed so far, and the hash goes on: the digest of a
  // stream's first bytes on the way to that of the whole.
  Digest digestSoFar() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hoistr::platform

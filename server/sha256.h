// Sha256 computes the SHA-256 digest of a byte stream fed in pieces, through
// OpenSSL's EVP interface (which uses the CPU's SHA instructions). One object
// belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace hoistr::server {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  // The digest of everything fed so far as 64 lowercase hexadecimal characters;
  // the object is spent afterwards.
  std::string finishHex();

  static std::string hexOf(std::string_view data);

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace hoistr::server

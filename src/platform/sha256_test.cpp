#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace hoistr::platform {
namespace {

std::string hex(const Sha256::Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0f];
  }
  return text;
}

// Known answers, each fed in uneven pieces (a piece of 0 bytes among them), so
// that the pieces cross the hash's 64-byte blocks at odd places.
TEST(Sha256, KnownAnswersWhateverThePieces) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}, size_t{65537}}) {
      Sha256 hash;
      hash.update(c.input.data(), 0);
      for (size_t at = 0; at < c.input.size(); at += piece) {
        hash.update(c.input.data() + at, std::min(piece, c.input.size() - at));
      }
      EXPECT_EQ(hex(hash.finish()), c.digest) << c.input.size() << " bytes in pieces of " << piece;
    }
  }
}

// The digest of a stream's first bytes, taken on the way, is theirs, and the hash
// goes on to the digest of the whole.
TEST(Sha256, TheDigestSoFarLeavesTheHashGoingOn) {
  Sha256 hash;
  EXPECT_EQ(hex(hash.digestSoFar()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  hash.update("abc", 3);
  EXPECT_EQ(hex(hash.digestSoFar()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  hash.update("dbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 53);
  EXPECT_EQ(hex(hash.finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
}  // namespace hoistr::platform

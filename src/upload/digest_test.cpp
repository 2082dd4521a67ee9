#include "upload/digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include "support/process.h"
#endif
#include "support/counted_progress.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"
#include "upload/part_buffer.h"

namespace hoistr::upload {
namespace {

PartBuffer bufferOf(const std::string& bytes) {
  std::unique_ptr<char[]> data(new char[bytes.size()]);
  std::memcpy(data.get(), bytes.data(), bytes.size());
  return PartBuffer(std::move(data), bytes.size());
}

std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Hands out a fixed text, then an error with the bytes of its last read; records
// the sizes asked for.
class FailingReader : public platform::Reader {
 public:
  FailingReader(std::string before, std::string withError)
      : before_(std::move(before)), withError_(std::move(withError)) {}
  platform::ReadResult read(char* buffer, size_t size) override {
    asked.push_back(size);
    if (pos_ < before_.size()) {
      size_t n = std::min(size, before_.size() - pos_);
      std::memcpy(buffer, before_.data() + pos_, n);
      pos_ += n;
      return {n, Error::OK()};
    }
    std::memcpy(buffer, withError_.data(), withError_.size());
    return {withError_.size(), Error("device gone")};
  }
  std::vector<size_t> asked;

 private:
  std::string before_, withError_;
  size_t pos_ = 0;
};

TEST(ComputeDigest, KnownVectorsAndTheByteCount) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    PartBuffer buffer = bufferOf(c.input);
    testing::CountedProgress progress;
    auto digest = computeDigest(buffer, progress);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(*digest, c.digest) << c.input.size() << " bytes";
    EXPECT_EQ(progress.count(), static_cast<int64_t>(c.input.size()));
  }
}

TEST(ComputeDigest, AReadErrorEndsThePassAfterCountingItsBytes) {
  FailingReader reader(std::string(40000, 'x'), "tail");
  testing::CountedProgress progress;
  auto digest = computeDigest(reader, progress);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message(), "Failed to compute digest: device gone");
  EXPECT_EQ(progress.count(), 40004);
  // The stream is copied through one chunk buffer of 32,768 bytes.
  EXPECT_EQ(reader.asked, (std::vector<size_t>{32768, 32768, 32768}));
}

class FileDigest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string path = dir.file("random.bin");
};

TEST_F(FileDigest, MatchesOpensslFromAnyPosition) {
  // Not a multiple of the chunk size, so the last read is a short one.
  const std::string bytes = randomBytes(3 * 1024 * 1024 + 17, 5);
  testing::writeFile(path, bytes);
#ifdef _WIN32
  // No openssl here: the digest of the bytes in one piece, whose hash is pinned
  // by known answers of its own.
  platform::Sha256 whole;
  whole.update(bytes.data(), bytes.size());
  const std::string expected = digestText(whole.finish());
#else
  testing::RunResult openssl = testing::run({OPENSSL_PROGRAM, "dgst", "-sha256", "-r", path});
  ASSERT_EQ(openssl.status, 0) << openssl.err;
  const std::string expected = openssl.out.substr(0, 64);
#endif

  auto file = platform::File::open(path);
  ASSERT_TRUE(file) << file.error().message();
  for (int64_t position : {int64_t{0}, int64_t{12345}, static_cast<int64_t>(bytes.size())}) {
    ASSERT_TRUE(file->seek(position).ok());
    testing::CountedProgress progress;
    auto digest = computeFileDigest(*file, progress);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(*digest, expected) << "from position " << position;
    EXPECT_EQ(progress.count(), static_cast<int64_t>(bytes.size()));
    char byte;
    EXPECT_TRUE(file->read(&byte, 1).atEnd()) << "the pass leaves the position at the end";
  }
}

TEST_F(FileDigest, AReadErrorOfTheFileIsTheCause) {
#ifdef _WIN32
  GTEST_SKIP() << "no file here whose reads fail";
#endif
  // A regular file of the kernel's whose reads at offset 0 fail.
  const std::string path = "/proc/self/mem";
  auto file = platform::File::open(path);
  ASSERT_TRUE(file) << file.error().message();
  testing::CountedProgress progress;
  auto digest = computeFileDigest(*file, progress);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message(),
            "Failed to compute digest: read " + path + ": Input/output error");
  EXPECT_EQ(progress.count(), 0);
}

TEST(DigestText, IsLowercaseHexHighHalfFirst) {
  platform::Sha256::Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 8 + 7);
  EXPECT_EQ(digestText(digest), "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

}  // namespace
}  // namespace hoistr::upload

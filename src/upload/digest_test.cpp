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
#include "upload/upload_cmd.h"

namespace hoistr::upload {
namespace {

// A text handed out in reads of at most `step` bytes.
class TextReader : public platform::Reader {
 public:
  explicit TextReader(std::string text, size_t step = SIZE_MAX)
      : text_(std::move(text)), step_(step) {}
  platform::ReadResult read(char* buffer, size_t size) override {
    size_t n = std::min({size, step_, text_.size() - pos_});
    std::memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    return {n, Error::OK()};
  }

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
};

std::string sha256Of(std::string_view bytes) {
  platform::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return digestText(hash.finish());
}

// The digest of each partSize bytes of the text, the last part shorter.
std::vector<std::string> partDigestsOf(std::string_view text, size_t partSize) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size(); at += partSize) {
    out.push_back(sha256Of(text.substr(at, partSize)));
  }
  return out;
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
    TextReader reader(c.input);
    testing::CountedProgress progress;
    auto digest = computeDigest(reader, progress);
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

// Parts cut wherever the bytes fed happen to end: inside a piece, at its end,
// across several parts at once; an empty stream has no part.
TEST(PartDigests, AreThoseOfEachPartWhateverThePiecesFed) {
  const std::string bytes = randomBytes(10000, 3);
  for (size_t partSize : {size_t{1}, size_t{1000}, size_t{4096}, size_t{10000}, size_t{30000}}) {
    for (size_t step : {size_t{1}, size_t{999}, size_t{1000}, size_t{10000}}) {
      PartDigests parts(static_cast<int64_t>(partSize));
      for (size_t at = 0; at < bytes.size(); at += step) {
        parts.update(std::span<const char>(bytes).subspan(at, std::min(step, bytes.size() - at)));
      }
      EXPECT_EQ(parts.finish(), partDigestsOf(bytes, partSize))
          << "parts of " << partSize << ", fed in steps of " << step;
      // The first part taken unhashed leaves its place empty.
      PartDigests later(static_cast<int64_t>(partSize), /*fromSecondPart=*/true);
      for (size_t at = 0; at < bytes.size(); at += step) {
        later.update(std::span<const char>(bytes).subspan(at, std::min(step, bytes.size() - at)));
      }
      std::vector<std::string> expected = partDigestsOf(bytes, partSize);
      expected.front().clear();
      EXPECT_EQ(later.finish(), expected) << "from the second part of " << partSize;
    }
  }
  EXPECT_TRUE(PartDigests(10).finish().empty());
  EXPECT_TRUE(PartDigests(10, /*fromSecondPart=*/true).finish().empty());
}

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
  const auto size = static_cast<int64_t>(bytes.size());
  // Parts that end inside a piece of the read-ahead and at its ends; the whole
  // file in one part, and in one part larger than it.
  const struct {
    int64_t position, partSize;
  } cases[] = {{0, 1000003}, {12345, 256 * 1024}, {size, 256 * 1024}, {0, size}, {0, size + 1}};
  for (auto [position, partSize] : cases) {
    ASSERT_TRUE(file->seek(position).ok());
    testing::CountedProgress progress;
    auto digests = computeFileDigest(*file, partSize, progress);
    ASSERT_TRUE(digests) << digests.error().message();
    EXPECT_EQ(digests->file, expected) << "from position " << position;
    EXPECT_EQ(digests->parts, partDigestsOf(bytes, static_cast<size_t>(partSize)));
    EXPECT_EQ(progress.count(), static_cast<int64_t>(bytes.size()));
    char byte;
    EXPECT_TRUE(file->read(&byte, 1).atEnd()) << "the pass leaves the position at the end";
  }
}

// What the progress throws (the upload is not there) ends the pass at once, its
// threads stopped, though the rest of the file is never taken.
TEST_F(FileDigest, WhatTheProgressThrowsEndsThePass) {
  testing::writeFile(path, randomBytes(8 * 1024 * 1024, 9));
  struct Enough {};
  struct ThrowAtOnce final : ProgressSink {
    void add(int64_t) override { throw Enough{}; }
  } progress;
  auto file = platform::File::open(path);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_THROW((void)computeFileDigest(*file, 1024, progress), Enough);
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
  auto digest = computeFileDigest(*file, kPartSize, progress);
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

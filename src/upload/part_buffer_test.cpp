#include "upload/part_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "support/counted_progress.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"
#include "upload/digest.h"

namespace hoistr::upload {
namespace {

std::string drain(platform::Reader& reader, size_t chunk) {
  std::string out;
  std::string buffer(chunk, '\0');
  while (true) {
    platform::ReadResult r = reader.read(buffer.data(), buffer.size());
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    if (r.count == 0) return out;
    out.append(buffer.data(), r.count);
  }
}

std::string sha256Of(const std::string& bytes) {
  platform::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return digestText(hash.finish());
}

class ReadPart : public ::testing::Test {
 protected:
  void write(size_t size) {
    std::mt19937_64 random(size);
    bytes.assign(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    testing::writeFile(path, bytes);
  }
  platform::File open() {
    auto file = platform::File::open(path);
    EXPECT_TRUE(file) << file.error().message();
    return std::move(*file);
  }

  testing::TempDir dir;
  std::string path = dir.file("data.bin");
  std::string bytes;
};

TEST_F(ReadPart, ConsecutivePartsInFileOrderThenEOF) {
  write(250000);
  platform::File file = open();
  int64_t offset = 0;
  for (int64_t size : {100000, 100000, 50000}) {
    auto part = readPart(file, size);
    ASSERT_TRUE(part) << part.error().message();
    EXPECT_EQ(part->size(), static_cast<size_t>(size));
    EXPECT_EQ(std::string(part->data(), part->size()), bytes.substr(offset, size));
    offset += size;
  }
  auto past = readPart(file, 100000);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "Error reading chunk: EOF");
}

TEST_F(ReadPart, AnEmptyFileHasNoFirstPart) {
  write(0);
  platform::File file = open();
  EXPECT_EQ(readPart(file, 10).error().message(), "Error reading chunk: EOF");
}

TEST_F(ReadPart, AFileThatShrinksHandsOnNoShortPart) {
  write(3000);
  platform::File file = open();
  ASSERT_TRUE(readPart(file, 1000));

  std::filesystem::resize_file(path, 1500);
  auto cut = readPart(file, 1000);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(),
            "Error reading chunk: unexpected EOF after 500 of 1000 bytes of the part");

  // Shrunk to exactly where the next part starts: nothing is left of it.
  ASSERT_TRUE(file.seek(1000).ok());
  std::filesystem::resize_file(path, 1000);
  EXPECT_EQ(readPart(file, 1000).error().message(), "Error reading chunk: EOF");
}

TEST_F(ReadPart, AReadErrorIsTheCause) {
#ifdef _WIN32
  GTEST_SKIP() << "no file here whose reads fail";
#endif
  // A regular file of the kernel's whose reads at offset 0 fail.
  const std::string path = "/proc/self/mem";
  auto file = platform::File::open(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(readPart(*file, 10).error().message(),
            "Error reading chunk: read " + path + ": Input/output error");
}

TEST_F(ReadPart, ThePartBufferIsConsumedByReading) {
  write(10);
  platform::File file = open();
  auto part = readPart(file, 10);
  ASSERT_TRUE(part);
  char chunk[4];
  EXPECT_EQ(part->read(chunk, 4).count, 4u);
  EXPECT_EQ(std::string(chunk, 4), bytes.substr(0, 4));
  EXPECT_EQ(part->remaining(), 6u);
  EXPECT_EQ(drain(*part, 4), bytes.substr(4));
  EXPECT_TRUE(part->read(chunk, 4).atEnd());
}

// What a part task does: hash the part through the pass-through reader, then send
// the upload buffer.
TEST_F(ReadPart, ThePassThroughHashesThePartAndHandsItToTheUploadBufferWithoutACopy) {
  const int64_t kPartSize = 100000;  // several digest chunks, the last one short
  write(250000);
  platform::File file = open();
  int64_t offset = 0;
  for (int64_t size : {kPartSize, kPartSize, int64_t{50000}}) {
    auto part = readPart(file, size);
    ASSERT_TRUE(part) << part.error().message();
    const char* storage = part->data();

    UploadBuffer upload;
    testing::CountedProgress hashed;
    PassThroughReader passThrough(*part, upload);
    auto digest = computeDigest(passThrough, hashed);
    ASSERT_TRUE(digest) << digest.error().message();

    const std::string expected = bytes.substr(offset, size);
    EXPECT_EQ(*digest, sha256Of(expected)) << "part at " << offset;
    EXPECT_EQ(hashed.count(), size);
    EXPECT_EQ(part->remaining(), 0u);
    EXPECT_EQ(upload.size(), static_cast<size_t>(size));
    EXPECT_EQ(upload.data(), storage) << "the upload buffer took over the part's storage";

    part->close();  // the upload buffer keeps the storage alive on its own
    EXPECT_EQ(drain(upload, 7000), expected);
    ASSERT_TRUE(upload.seek(size - 3).ok());
    EXPECT_EQ(drain(upload, 7000), expected.substr(size - 3));
    EXPECT_FALSE(upload.seek(size + 1).ok());
    offset += size;
  }
}

// The driver reads every part into a block of the run's part storage: a block
// comes back once no buffer holds it, and the next part is read into it.
TEST_F(ReadPart, PartsAreReadIntoBlocksThatComeBackWhenNoBufferHoldsThem) {
  const size_t kBlock = 100000;
  write(350000);
  platform::File file = open();
  PartStorage storage(kBlock);

  auto first = readPart(file, kBlock, storage);
  ASSERT_TRUE(first) << first.error().message();
  const char* firstBlock = first->data();
  auto second = readPart(file, kBlock, storage);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->data(), firstBlock) << "a block in use is not handed out twice";
  EXPECT_EQ(std::string(second->data(), kBlock), bytes.substr(kBlock, kBlock));

  // The upload buffer keeps the block after the part buffer has let go of it.
  UploadBuffer upload;
  testing::CountedProgress hashed;
  PassThroughReader passThrough(*first, upload);
  auto digest = computeDigest(passThrough, hashed);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, sha256Of(bytes.substr(0, kBlock)));
  first->close();
  auto third = readPart(file, kBlock, storage);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_NE(third->data(), firstBlock);
  EXPECT_EQ(storage.blocksMade(), 3u);

  upload.close();
  auto fourth = readPart(file, 50000, storage);  // a short last part in a whole block
  ASSERT_TRUE(fourth) << fourth.error().message();
  EXPECT_EQ(fourth->data(), firstBlock) << "the free block is read into again";
  EXPECT_EQ(std::string(fourth->data(), 50000), bytes.substr(3 * kBlock, 50000));
  EXPECT_EQ(storage.blocksMade(), 3u);

  // A failed read gives its block back; a part larger than the blocks gets memory
  // of its own.
  fourth->close();
  EXPECT_EQ(readPart(file, kBlock, storage).error().message(), "Error reading chunk: EOF");
  ASSERT_TRUE(file.seek(0).ok());
  auto large = readPart(file, 2 * kBlock, storage);
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ(std::string(large->data(), 2 * kBlock), bytes.substr(0, 2 * kBlock));
  auto again = readPart(file, kBlock, storage);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->data(), firstBlock);
  EXPECT_EQ(storage.blocksMade(), 3u);
}

// Blocks prepared ahead (large enough for the path that maps them in one step,
// one only partly) are the ones the parts are read into, and hold their bytes.
TEST_F(ReadPart, PreparedBlocksAreTheOnesThePartsAreReadInto) {
  const size_t kBlock = size_t{3} << 20;
  write(2 * kBlock + 1000);
  platform::File file = open();
  PartStorage storage(kBlock);
  const size_t fills[] = {kBlock, 1000};
  storage.prepare(fills);
  EXPECT_EQ(storage.blocksMade(), 2u);

  auto first = readPart(file, kBlock, storage);
  auto second = readPart(file, kBlock, storage);
  auto third = readPart(file, 1000, storage);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(storage.blocksMade(), 3u) << "two prepared blocks used, then a new one";
  EXPECT_EQ(std::string(first->data(), kBlock), bytes.substr(0, kBlock));
  EXPECT_EQ(std::string(second->data(), kBlock), bytes.substr(kBlock, kBlock));
  EXPECT_EQ(std::string(third->data(), 1000), bytes.substr(2 * kBlock, 1000));
}

TEST(UploadBuffer, StartsEmptyAndFollowsThePartFromItsReadPosition) {
  UploadBuffer empty;
  char byte;
  EXPECT_TRUE(empty.read(&byte, 1).atEnd());

  std::unique_ptr<char[]> data(new char[6]);
  std::memcpy(data.get(), "abcdef", 6);
  PartBuffer part(std::move(data), 6);
  char chunk[2];
  ASSERT_EQ(part.read(chunk, 2).count, 2u);

  UploadBuffer upload;
  PassThroughReader passThrough(part, upload);
  EXPECT_EQ(upload.size(), 0u);
  EXPECT_EQ(drain(passThrough, 3), "cdef");

  UploadBuffer moved = std::move(upload);
  EXPECT_EQ(upload.size(), 0u);
  EXPECT_TRUE(upload.read(chunk, 2).atEnd());
  EXPECT_EQ(drain(moved, 10), "cdef");

  PartBuffer movedPart = std::move(part);
  EXPECT_EQ(part.size(), 0u);
  EXPECT_TRUE(part.read(chunk, 2).atEnd());
  EXPECT_EQ(movedPart.size(), 6u);
}

}  // namespace
}  // namespace hoistr::upload

#include "upload/part_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace hoistr::upload {
namespace {

std::string randomBytes(size_t n) {
  std::mt19937_64 random(n);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

class PartReaderTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string path = dir.file("parts.bin");
};

// Parts read in turn, a piece of each at a time, each get their own bytes; on
// POSIX the file's position, which the digest pass uses, does not move.
TEST_F(PartReaderTest, EachPartReadsItsOwnBytesBesideTheOthers) {
  const std::string bytes = randomBytes(10 * 1000 + 7);
  testing::writeFile(path, bytes);
  auto file = platform::File::open(path);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->seek(123).ok());

  const int64_t partSize = 1000;
  std::vector<PartReader> parts;
  std::vector<std::string> got(11);
  for (int64_t at = 0; at < static_cast<int64_t>(bytes.size()); at += partSize) {
    parts.emplace_back(*file, at, std::min<int64_t>(partSize, bytes.size() - at));
  }
  char buffer[333];
  for (bool more = true; more;) {
    more = false;
    for (size_t n = 0; n < parts.size(); ++n) {
      platform::ReadResult r = parts[n].read(buffer, sizeof buffer);
      ASSERT_TRUE(r.error.ok()) << r.error.message();
      got[n].append(buffer, r.count);
      more = more || r.count > 0;
    }
  }
  for (size_t n = 0; n < parts.size(); ++n) {
    EXPECT_EQ(got[n], bytes.substr(n * partSize, partSize)) << "part " << n + 1;
    EXPECT_EQ(parts[n].taken(), static_cast<int64_t>(got[n].size()));
  }
#ifndef _WIN32
  char byte;
  ASSERT_EQ(file->read(&byte, 1).count, 1u);
  EXPECT_EQ(byte, bytes[123]);
#endif
}

// Parts read at once on threads of their own, one handle for all of them, as
// the part tasks read them: each gets its own bytes.
TEST_F(PartReaderTest, PartsReadOnThreadsOfTheirOwnGetTheirOwnBytes) {
  const std::string bytes = randomBytes(8 * 100000 + 3);
  testing::writeFile(path, bytes);
  auto file = platform::File::open(path);
  ASSERT_TRUE(file) << file.error().message();
  const int64_t partSize = 100000;
  std::vector<std::string> got(9);
  std::vector<std::thread> readers;
  for (size_t n = 0; n < got.size(); ++n) {
    readers.emplace_back([&, n] {
      auto at = static_cast<int64_t>(n) * partSize;
      PartReader part(*file, at, std::min<int64_t>(partSize, std::ssize(bytes) - at));
      char buffer[4096];
      for (platform::ReadResult r; (r = part.read(buffer, sizeof buffer)).count > 0;) {
        got[n].append(buffer, r.count);
      }
    });
  }
  for (std::thread& t : readers) t.join();
  for (size_t n = 0; n < got.size(); ++n) {
    EXPECT_TRUE(got[n] == bytes.substr(n * partSize, partSize)) << "part " << n + 1;
  }
}

// A file that ends inside the part fails the read once the bytes that are
// there are handed on: a part is never sent short.
TEST_F(PartReaderTest, AFileThatEndsInsideThePartFailsTheRead) {
  testing::writeFile(path, randomBytes(1500));
  auto file = platform::File::open(path);
  ASSERT_TRUE(file) << file.error().message();
  PartReader part(*file, 1000, 1000);
  char buffer[2000];
  platform::ReadResult r = part.read(buffer, sizeof buffer);
  EXPECT_EQ(r.count, 500u);
  EXPECT_TRUE(r.error.ok());
  r = part.read(buffer, sizeof buffer);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.error.message(),
            "Error reading chunk: unexpected EOF after 500 of 1000 bytes of the part");
}

}  // namespace
}  // namespace hoistr::upload

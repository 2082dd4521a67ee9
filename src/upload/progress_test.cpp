/*
 * Runs ProgressReader over two kinds of inner reader, one that replays a fixed list of results and
 * one that lends spans of its own memory, and compares the counted bytes with totals worked out by
 * hand. In the second test two wrappers feed the same sink, so its count carries over from one to
 * the other.
 */
#include "upload/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/counted_progress.h"

namespace hoistr::upload {
namespace {

// Hands out its script of results one per read, then the end.
class ScriptedReader : public platform::Reader {
 public:
  explicit ScriptedReader(std::vector<platform::ReadResult> script) : script_(std::move(script)) {}
  platform::ReadResult read(char* buffer, size_t size) override {
    // A default result has a count of 0 and no error, which atEnd() accepts as the end.
    if (next_ == script_.size()) return {};
    platform::ReadResult r = script_[next_++];
    // The fill is capped at the buffer's size, but the scripted count is returned unchanged.
    std::memset(buffer, 'x', std::min(size, r.count));
    return r;
  }
  void close() override { ++closes; }
  int closes = 0;

 private:
  std::vector<platform::ReadResult> script_;
  size_t next_ = 0;
};

TEST(ProgressReader, CountsEveryByteDeliveredAndPassesResultsOn) {
  // The middle result has no bytes but an error, so it adds nothing and is not the end: 32768 + 0
  // + 100 = 32868.
  ScriptedReader inner({{32768, Error()}, {0, Error("retry")}, {100, Error("disk gone")}});
  testing::CountedProgress progress;
  ProgressReader reader(inner, progress);
  char buffer[32768];

  platform::ReadResult r = reader.read(buffer, sizeof buffer);
  EXPECT_EQ(r.count, 32768u);
  EXPECT_TRUE(r.error.ok());
  r = reader.read(buffer, sizeof buffer);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.error.message(), "retry");
  r = reader.read(buffer, sizeof buffer);  // bytes that come with an error count too
  EXPECT_EQ(r.count, 100u);
  EXPECT_EQ(r.error.message(), "disk gone");
  EXPECT_TRUE(reader.read(buffer, sizeof buffer).atEnd());
  EXPECT_EQ(progress.count(), 32868);

  reader.close();
  EXPECT_EQ(inner.closes, 1);
  EXPECT_EQ(progress.count(), 32868) << "closing counts nothing";
}

// Bytes lent in place count like bytes copied; a reader that lends nothing is
// left unread.
TEST(ProgressReader, CountsBytesLentInPlace) {
  class MemoryReader : public platform::Reader {
   public:
    platform::ReadResult read(char*, size_t) override { return {}; }
    std::optional<std::span<const char>> readInPlace(size_t size) override {
      // The array is 10 bytes, nine letters and the terminating null, so the calls below get 4, 6
      // and then 0 bytes.
      size_t n = std::min(size, sizeof bytes_ - pos_);
      std::span<const char> lent(bytes_ + pos_, n);
      pos_ += n;
      return lent;
    }

   private:
    char bytes_[10] = "abcdefghi";
    size_t pos_ = 0;
  } memory;
  testing::CountedProgress progress;
  ProgressReader reader(memory, progress);
  auto first = reader.readInPlace(4);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->data(), first->size()), "abcd");
  EXPECT_EQ(reader.readInPlace(100)->size(), 6u);
  EXPECT_TRUE(reader.readInPlace(100)->empty());
  EXPECT_EQ(progress.count(), 10);

  ScriptedReader file({{5, Error()}});
  ProgressReader copying(file, progress);
  // The refused loan uses up no script entry, so the read after it still gets the 5 bytes: 10 + 5
  // = 15.
  EXPECT_FALSE(copying.readInPlace(4));
  char buffer[8];
  EXPECT_EQ(copying.read(buffer, sizeof buffer).count, 5u);
  EXPECT_EQ(progress.count(), 15);
}

}  // namespace
}  // namespace hoistr::upload

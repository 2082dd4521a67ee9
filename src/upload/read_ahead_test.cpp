#include "upload/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace hoistr::upload {
namespace {

// Hands out its bytes in reads of at most `step`, then its end or an error that
// comes with the last bytes; or, endless, the same byte for ever.
class SourceReader : public platform::Reader {
 public:
  SourceReader(std::string bytes, size_t step, std::string error = "")
      : bytes_(std::move(bytes)), step_(step), error_(std::move(error)) {}
  platform::ReadResult read(char* buffer, size_t size) override {
    if (endless) {
      std::memset(buffer, 'e', size);
      return {size, Error::OK()};
    }
    size_t n = std::min({size, step_, bytes_.size() - pos_});
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    if (pos_ == bytes_.size() && !error_.empty()) return {n, Error(error_)};
    return {n, Error::OK()};
  }
  bool endless = false;

 private:
  std::string bytes_;
  size_t step_;
  std::string error_;
  size_t pos_ = 0;
};

std::string randomBytes(size_t n) {
  std::mt19937_64 random(n);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Takes everything through read and readInPlace in turn, in steps of `step`.
std::string takeAll(platform::Reader& reader, size_t step) {
  std::string out;
  std::string buffer(step, '\0');
  for (bool inPlace = false;; inPlace = !inPlace) {
    if (inPlace) {
      auto lent = reader.readInPlace(step);
      EXPECT_TRUE(lent);
      if (!lent || lent->empty()) return out;
      EXPECT_LE(lent->size(), step);
      out.append(lent->data(), lent->size());
    } else {
      platform::ReadResult r = reader.read(buffer.data(), step);
      EXPECT_TRUE(r.error.ok()) << r.error.message();
      if (r.count == 0) return out;
      out.append(buffer.data(), r.count);
    }
  }
}

TEST(ReadAhead, HandsOnEveryByteInOrderThenTheEnd) {
  // Ring pieces and reads of sizes that never line up; an empty source too.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{100000}}) {
    const std::string bytes = randomBytes(size);
    SourceReader source(bytes, 333);
    ReadAhead ahead(source, 700, 3);
    platform::Reader& reader = ahead.reader(0);
    EXPECT_EQ(takeAll(reader, 250), bytes) << size;
    char byte;
    EXPECT_TRUE(reader.read(&byte, 1).atEnd());
    EXPECT_TRUE(reader.readInPlace(1)->empty());
  }
}

TEST(ReadAhead, AnErrorComesAfterTheBytesReadBeforeIt) {
  const std::string bytes = randomBytes(5000);
  SourceReader source(bytes, 900, "device gone");
  ReadAhead ahead(source, 1024, 2);
  platform::Reader& reader = ahead.reader(0);
  std::string got;
  while (auto lent = reader.readInPlace(512)) {
    ASSERT_FALSE(lent->empty()) << "no end before the error";
    got.append(lent->data(), lent->size());
  }
  EXPECT_EQ(got, bytes);
  char buffer[16];
  for (int i = 0; i < 2; ++i) {
    platform::ReadResult r = reader.read(buffer, sizeof buffer);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.error.message(), "device gone");
  }
}

// Two readers on threads of their own, at different paces, each get every byte;
// a ring of two pieces keeps them within two pieces of each other.
TEST(ReadAhead, EveryReaderGetsEveryByte) {
  const std::string bytes = randomBytes(200000);
  SourceReader source(bytes, 4000);
  ReadAhead ahead(source, 1000, 2, 2);
  std::string second;
  std::thread slow([&] { second = takeAll(ahead.reader(1), 97); });
  EXPECT_EQ(takeAll(ahead.reader(0), 1500), bytes);
  slow.join();
  EXPECT_EQ(second, bytes);
}

// A reader that leaves holds nothing back; one that is stopped fails at once,
// also while it waits for a piece that the other reader's pace holds back.
TEST(ReadAhead, AReaderThatLeavesHoldsNothingBackAndStopEndsEveryRead) {
  const std::string bytes = randomBytes(50000);
  {
    SourceReader source(bytes, 4000);
    ReadAhead ahead(source, 1000, 2, 2);
    ahead.leave(1);
    EXPECT_EQ(takeAll(ahead.reader(0), 300), bytes);
  }
  SourceReader source("", 0);
  source.endless = true;
  ReadAhead ahead(source, 1000, 2, 2);
  char byte;
  EXPECT_EQ(ahead.reader(0).read(&byte, 1).count, 1u);
  platform::ReadResult waiting;
  std::atomic<size_t> taken{0};
  std::thread reader([&] {
    std::string buffer(1000, '\0');
    // Runs ahead of reader 0, which holds the first piece, until it has taken the
    // ring's two pieces; its next read waits for a third that cannot come.
    do {
      waiting = ahead.reader(1).read(buffer.data(), buffer.size());
      taken += waiting.count;
    } while (waiting.error.ok());
  });
  // Only a failure waits out the deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (taken < 2000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(taken, 2000u);
  ahead.stop();
  reader.join();
  EXPECT_EQ(waiting.error.message(), "the read was stopped");
  EXPECT_EQ(taken, 2000u);
  EXPECT_EQ(ahead.reader(0).read(&byte, 1).error.message(), "the read was stopped");
  EXPECT_FALSE(ahead.reader(0).readInPlace(1));
}

TEST(ReadAhead, GoesAwayBeforeTheEndWithoutWaitingForIt) {
  SourceReader source("", 0);
  source.endless = true;
  ReadAhead ahead(source, 4096, 4);
  char buffer[100];
  EXPECT_EQ(ahead.reader(0).read(buffer, sizeof buffer).count, 100u);
  // The destructor stops the thread, which has filled the ring and waits.
}

}  // namespace
}  // namespace hoistr::upload

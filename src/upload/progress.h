// ProgressSink is where the engine counts the bytes of a pass as they go by: the
// bytes of the file that the whole-file digest has hashed, the bytes of a part
// that the HTTP client has taken. Whoever follows the run (UploadEvents) turns
// the counts into bars. add is called by the thread that runs the pass, often,
// so it must stay cheap: no lock, no allocation, no wait. ProgressReader counts
// what a reader delivers into a sink.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/reader.h"

namespace hoistr::upload {

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // That many more bytes went by.
  virtual void add(int64_t bytes) = 0;
};

// The count of a pass that nobody follows: a part's digest, which moves no bar.
class NoProgress final : public ProgressSink {
 public:
  void add(int64_t) override {}
};

// Passes reads to an inner reader and counts the bytes delivered into a sink. It
// owns neither. Used by one thread at a time, like any reader.
class ProgressReader : public platform::Reader {
 public:
  ProgressReader(platform::Reader& inner, ProgressSink& progress)
      : inner_(inner), progress_(progress) {}

  // The inner reader's result unchanged; its bytes are counted, also those that
  // come with an error.
  platform::ReadResult read(char* buffer, size_t size) override {
    platform::ReadResult r = inner_.read(buffer, size);
    if (r.count > 0) progress_.add(static_cast<int64_t>(r.count));
    return r;
  }
  // The inner reader's bytes in place, counted like those of read.
  std::optional<std::span<const char>> readInPlace(size_t size) override {
    std::optional<std::span<const char>> bytes = inner_.readInPlace(size);
    if (bytes && !bytes->empty()) progress_.add(static_cast<int64_t>(bytes->size()));
    return bytes;
  }
  // Closes the inner reader; the count stays as it is.
  void close() override { inner_.close(); }

 private:
  platform::Reader& inner_;
  ProgressSink& progress_;
};

}  // namespace hoistr::upload

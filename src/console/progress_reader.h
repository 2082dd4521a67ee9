// ProgressReader passes reads to an inner reader and counts the bytes delivered
// into a bar. It owns neither and never finishes the bar. Used by one thread at a
// time, like any reader; the bar may be drawn meanwhile by other threads.
#pragma once

#include "console/progress_bar.h"
#include "platform/reader.h"

namespace hoistr::console {

class ProgressReader : public platform::Reader {
 public:
  ProgressReader(platform::Reader& inner, ProgressBar& bar) : inner_(inner), bar_(bar) {}

  // The inner reader's result unchanged; its bytes are counted, also those that
  // come with an error.
  platform::ReadResult read(char* buffer, size_t size) override {
    platform::ReadResult r = inner_.read(buffer, size);
    if (r.count > 0) bar_.add(static_cast<int64_t>(r.count));
    return r;
  }
  // The inner reader's bytes in place, counted like those of read.
  std::optional<std::span<const char>> readInPlace(size_t size) override {
    std::optional<std::span<const char>> bytes = inner_.readInPlace(size);
    if (bytes && !bytes->empty()) bar_.add(static_cast<int64_t>(bytes->size()));
    return bytes;
  }
  // Closes the inner reader; the bar stays as it is.
  void close() override { inner_.close(); }

 private:
  platform::Reader& inner_;
  ProgressBar& bar_;
};

}  // namespace hoistr::console

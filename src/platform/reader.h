// Reader is a source of bytes read in pieces: an open file, a part buffer, a
// progress-counting wrapper. One reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "platform/error.h"

namespace hoistr::platform {

// What one read delivered. A count of 0 with no error is the end of the data;
// bytes may come together with an error, and then they are still valid.
struct ReadResult {
  size_t count = 0;
  Error error;
  bool atEnd() const { return count == 0 && error.ok(); }
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Copies up to size bytes (size > 0) into buffer.
  virtual ReadResult read(char* buffer, size_t size) = 0;
  // For a reader whose bytes are in memory already: the next up to size bytes
  // (size > 0) where they lie, instead of a copy, and the position advanced past
  // them; an empty span at the end. The bytes stay valid until the next call on
  // the reader (some readers say they last longer). Readers without such storage
  // give nullopt and consume nothing: read into a buffer of your own from them.
  virtual std::optional<std::span<const char>> readInPlace(size_t size) {
    (void)size;
    return std::nullopt;
  }
  // Releases what the reader holds; readers with nothing to release do nothing.
  virtual void close() {}
};

}  // namespace hoistr::platform

// Reader is a source of bytes read in pieces: an open file, a part buffer, a
// progress-counting wrapper. One reader is used by one thread at a time.
#pragma once

#include <cstddef>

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
  // Releases what the reader holds; readers with nothing to release do nothing.
  virtual void close() {}
};

}  // namespace hoistr::platform

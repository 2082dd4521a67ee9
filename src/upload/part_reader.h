// PartReader is one part's request body: the part's bytes read from the open file
// at the part's offset as the HTTP client asks for them, straight into the
// client's own buffer, so that no copy of the part is held anywhere and memory
// does not grow with the part size. It reads at an offset, not at the file's
// position, so the parts of one file are read side by side on their own threads
// once the digest pass, which reads by position, is over. Each reader is used by one thread at a
// time.
#pragma once

#include <cstdint>

#include "platform/file.h"
#include "platform/reader.h"

namespace hoistr::upload {

class PartReader final : public platform::Reader {
 public:
  // The size bytes of the file from offset on; the file outlives the reader.
  PartReader(platform::InputFile& file, int64_t offset, int64_t size)
      : file_(file), offset_(offset), size_(size) {}

  // The next bytes of the part, a count of 0 once it is all read. A file that
  // ends before the part does fails the read ("Error reading chunk: unexpected
  // EOF after N of M bytes of the part"), as does a failed read ("Error reading
  // chunk: %s"): a part is never sent short.
  platform::ReadResult read(char* buffer, size_t size) override;

  // Bytes handed on so far.
  int64_t taken() const { return pos_; }

 private:
  platform::InputFile& file_;
  const int64_t offset_;
  const int64_t size_;
  int64_t pos_ = 0;
};

}  // namespace hoistr::upload

#include "upload/part_reader.h"

#include <algorithm>
#include <cinttypes>

namespace hoistr::upload {

platform::ReadResult PartReader::read(char* buffer, size_t size) {
  if (pos_ >= size_ || size == 0) return platform::ReadResult{};
  size_t wanted = static_cast<size_t>(std::min<int64_t>(size_ - pos_, static_cast<int64_t>(size)));
  platform::ReadResult r = file_.readAt(offset_ + pos_, buffer, wanted);
  pos_ += static_cast<int64_t>(r.count);
  if (!r.error.ok()) {
    return platform::ReadResult{r.count,
                                errorf("Error reading chunk: %s", r.error.message().c_str())};
  }
  if (r.count == 0) {
    return platform::ReadResult{0, errorf("Error reading chunk: unexpected EOF after %" PRId64
                                          " of %" PRId64 " bytes of the part",
                                          pos_, size_)};
  }
  return r;
}

}  // namespace hoistr::upload

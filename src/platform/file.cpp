#include "platform/file.h"

#include <utility>

namespace hoistr::platform {

// Opening, closing and the file operations are each system's own.

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  close();
}

}  // namespace hoistr::platform

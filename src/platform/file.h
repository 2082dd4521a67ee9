// InputFile is a file opened for reading: its size, a position that reads
// advance, and seeks that move it. File is the real one, on a system handle it
// owns and closes when it goes (a descriptor on POSIX, a HANDLE on Windows); it
// can be moved, not copied. One file is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/reader.h"

namespace hoistr::platform {

class InputFile : public Reader {
 public:
  // The file's size in bytes now; on failure the system's text.
  virtual Result<int64_t> size() = 0;
  // Moves the position to offset bytes from the start; on failure the system's text.
  virtual Error seek(int64_t offset) = 0;
};

class File : public InputFile {
 public:
  // Opens the path for reading; on failure the system's text for the reason.
  static Result<File> open(const std::string& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  Result<int64_t> size() override;
  Error seek(int64_t offset) override;
  // Reads from the position and advances it; a count of 0 at the end of the file,
  // the system's text on a failure.
  ReadResult read(char* buffer, size_t size) override;
  // Closes the handle; later calls fail.
  void close() override;

  const std::string& path() const { return path_; }

 private:
  // No handle: -1 is neither a descriptor nor a HANDLE that CreateFileW returns.
  static constexpr intptr_t kNoHandle = -1;

  File(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  intptr_t handle_ = kNoHandle;
  std::string path_;
};

}  // namespace hoistr::platform

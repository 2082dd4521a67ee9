// InputFile is a file opened for reading: its stamp (size and last write), a position that
// reads advance, seeks that move it, and reads at an offset that leave it alone.
// File is the real one, on a system handle it owns and closes when it goes (a
// descriptor on POSIX, a HANDLE on Windows); it can be moved, not copied. One
// thread at a time reads, seeks or closes a file; readAt and stamp may be
// called from any number of threads at once, beside each other.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/reader.h"

namespace hoistr::platform {

// What the system says of a file's content without reading it: its size and
// when it was last written, in the system's own units. Two equal stamps of one
// file mean that it was not written in between, as far as the system's clock
// and any program that sets the time back by hand let one tell.
struct FileStamp {
  int64_t size = 0;
  int64_t modified = 0;
  bool operator==(const FileStamp&) const = default;
};

class InputFile : public Reader {
 public:
  // The file's stamp now; on failure the system's text.
  virtual Result<FileStamp> stamp() = 0;
  // Moves the position to offset bytes from the start; on failure the system's text.
  virtual Error seek(int64_t offset) = 0;
  // Copies up to size bytes (size > 0) from offset on, without using the
  // position; a count of 0 at or past the end, the system's text on a failure.
  // The position is left where it stood on POSIX and moved past the bytes read on
  // Windows (ReadFile with an offset does that on a synchronous handle): seek
  // before reading by position again.
  virtual ReadResult readAt(int64_t offset, char* buffer, size_t size) = 0;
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

  Result<FileStamp> stamp() override;
  Error seek(int64_t offset) override;
  ReadResult readAt(int64_t offset, char* buffer, size_t size) override;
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

// FileSystem is the disk as the upload engine sees it: whether a path exists, a
// whole small file read or replaced in one step, and a large file opened for
// reading. The real one (realFileSystem) goes to the operating system; tests put
// an in-memory one in its place (fake_file_system.h). Every method is safe from
// any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file.h"

namespace hoistr::platform {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Whether something exists at the path, following links; false when the path
  // or a directory on the way is missing; the system's text when it cannot tell.
  virtual Result<bool> exists(const std::string& path) = 0;
  // The whole content; the system's text when the file cannot be read.
  virtual Result<std::string> readWholeFile(const std::string& path) = 0;
  // Replaces the content in one step, so that a crash at any moment leaves the
  // old file whole or the new one; on failure the old file stays as it was and
  // the error carries the system's text.
  virtual Error replaceFile(const std::string& path, std::string_view content) = 0;
  // The file opened for reading at its start; the system's text when it does not open.
  virtual Result<std::unique_ptr<InputFile>> openForReading(const std::string& path) = 0;
};

// The operating system's file system; lives as long as the process.
FileSystem& realFileSystem();

}  // namespace hoistr::platform

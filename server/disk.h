// Durable file operations for the server's data directory. Every change reaches
// the disk through a temporary name, fsync and rename, and the directory that
// holds the new name is synced as well, so that a crash at any moment leaves
// either the old state or the new one. Every operating-system call of the
// server's storage lives in this file. The functions are safe from any thread;
// a TempFile, FileReader or DirLock object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace hoistr::server::disk {

// Makes the directory (mode 0700) when it is missing and syncs its parent, so
// that the new entry survives a crash. Succeeds when it already is a directory.
Result<void> makeDir(const std::string& path);
// makeDir for the path and each missing directory above it.
Result<void> makeDirs(const std::string& path);
// A new empty directory (mode 0700) named prefix-XXXXXX in dir; its path.
Result<std::string> makeTempDir(const std::string& dir, const std::string& prefix);
// Flushes a directory's entries (new names, renames, removals) to the disk.
Result<void> syncDir(const std::string& path);
// The directory part of a path ("." when it has none).
std::string parentOf(const std::string& path);

// The whole file, or nullopt when nothing is at the path.
Result<std::optional<std::string>> readFile(const std::string& path);
// Replaces the file at path with the content in one step: written under a
// temporary name in tmpDir (same file system), synced, renamed into place.
Result<void> writeFileAtomically(const std::string& path, std::string_view content,
                                 const std::string& tmpDir);
// Renames, then syncs the directory of the new name (and that of the old one
// when it differs). Replaces a file already at `to`.
Result<void> renameDurably(const std::string& from, const std::string& to);
// Removes a file; succeeds when nothing is there. The directory is not synced.
Result<void> removeFile(const std::string& path);
// Removes a directory with everything in it and syncs its parent; succeeds when
// nothing is there.
Result<void> removeTree(const std::string& path);

struct Entry {
  std::string name;
  bool isDir = false;
  uint64_t size = 0;
  int64_t modifiedNs = 0;  // last modification, nanoseconds since the epoch
};
// The entries of a directory (not following links), without "." and "..";
// empty when the directory does not exist.
Result<std::vector<Entry>> listDir(const std::string& path);

// A new file under a unique name in a directory, filled through a buffer. Unless
// committed, the file is removed when the object goes, whatever path the code
// took: a request that ends half-way leaves nothing behind.
class TempFile {
 public:
  // A new empty file (mode 0600) named prefix-XXXXXX in dir.
  static Result<TempFile> create(const std::string& dir, const std::string& prefix);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  Result<void> write(const void* data, size_t size);
  // Writes out the buffer and syncs the file's content to the disk.
  Result<void> sync();
  // Gives the file (synced first) its final name and syncs that directory.
  Result<void> commit(const std::string& path);
  // Removes the file now; later calls do nothing.
  void discard();

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

 private:
  TempFile(int fd, std::string path);
  Result<void> flush();

  int fd_ = -1;
  std::string path_;
  std::unique_ptr<char[]> buffer_;
  size_t buffered_ = 0;
  uint64_t size_ = 0;
};

// A file opened for reading by offset; safe to read from one thread at a time.
class FileReader {
 public:
  static Result<FileReader> open(const std::string& path);
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&&) = delete;
  FileReader(const FileReader&) = delete;
  ~FileReader();

  // Up to size bytes from the offset; 0 at the end of the file.
  Result<size_t> readAt(uint64_t offset, void* buf, size_t size);
  uint64_t size() const { return size_; }

 private:
  FileReader(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  uint64_t size_ = 0;
};

// An exclusive claim on a directory for as long as the object lives (an flock
// on a lock file in it), so that two servers never share one data directory.
class DirLock {
 public:
  static Result<DirLock> acquire(const std::string& dir);
  DirLock(DirLock&& other) noexcept;
  DirLock& operator=(DirLock&&) = delete;
  DirLock(const DirLock&) = delete;
  ~DirLock();

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace hoistr::server::disk

/*
 * Whole-file operations on POSIX calls. A replacement is written to a temporary file in the same
 * directory, flushed, closed and only then renamed over the path; a failure up to the rename
 * removes the temporary file and keeps the old one.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/temporary_name.h"

namespace hoistr::platform {
namespace {

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Repeats because one write may take only part of the content: if 60 of 100 bytes go out, the next
// round starts at the 61st. The path serves only the error text.
Error writeAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("write %s: %s", path.c_str(), std::strerror(errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return Error::OK();
}

// A name in the directory of path that nothing uses yet, created empty and open
// for writing.
Result<std::pair<int, std::string>> createTemporary(const std::string& path) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = detail::temporaryNameBeside(path, random);
    // O_EXCL makes the test for a free name and the creation one step, so a file that already
    // exists is never opened or overwritten.
    int fd = openRetrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair{fd, name};
    // Only a taken name is worth another try; a missing directory, for one, would fail the same
    // way each time.
    if (errno != EEXIST) {
      return fail(errorf("create %s: %s", name.c_str(), std::strerror(errno)));
    }
  }
  return fail(errorf("create a temporary file beside %s: every name tried exists", path.c_str()));
}

}  // namespace

Result<bool> pathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(errorf("stat %s: %s", path.c_str(), std::strerror(errno)));
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errorf("open %s: %s", path.c_str(), std::strerror(errno)));
  std::string content;
  struct stat st;
  // The size only saves reallocations. The loop reads to the real end, so a file that grows
  // meanwhile or reports 0 is still read.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      content.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Kept aside because close may change errno before the message is made.
    int err = errno;
    ::close(fd);
    return fail(errorf("read %s: %s", path.c_str(), std::strerror(err)));
  }
  ::close(fd);
  return content;
}

Error replaceFile(const std::string& path, std::string_view content) {
  auto created = createTemporary(path);
  if (!created) return created.error();
  auto [fd, temp] = *created;

  Error err = writeAll(fd, content, temp);
  // The flush comes before the rename; otherwise a crash could leave the path naming a file whose
  // content never reached the disk.
  if (err.ok() && ::fsync(fd) != 0) {
    err = errorf("sync %s: %s", temp.c_str(), std::strerror(errno));
  }
  // The descriptor is closed even after a failure, but an earlier error is the one reported.
  if (::close(fd) != 0 && err.ok()) {
    err = errorf("close %s: %s", temp.c_str(), std::strerror(errno));
  }
  if (err.ok() && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = errorf("rename %s to %s: %s", temp.c_str(), path.c_str(), std::strerror(errno));
  }
  if (!err.ok()) {
    ::unlink(temp.c_str());
    return err;
  }

  // Makes the rename itself durable. The new content is already in place, so a
  // failure here is not reported: the caller could do nothing about it.
  size_t end = detail::directoryEnd(path);
  // A path without a directory part, such as "record.json", lies in the working directory.
  std::string dir = end == 0 ? "." : path.substr(0, end);
  int dirFd = openRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return Error::OK();
}

}  // namespace hoistr::platform

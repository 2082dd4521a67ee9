/*
 * Implements File on a POSIX descriptor. open passes a descriptor on only once it is known to be a
 * regular file in blocking mode; the other methods make one system call each and turn a failure
 * into an error that names the path. A closed or moved-from file holds -1, which the system
 * refuses, so they need no check of their own.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/strings.h"

namespace hoistr::platform {

// Opened without waiting, so that a FIFO without a writer does not hold the run;
// only a regular file (a link's target) is kept, and it is read in blocking mode.
Result<File> File::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errorf("open %s: %s", path.c_str(), std::strerror(errno)));
  // From here the File owns the descriptor, so each failure return below closes it. The message is
  // built before that happens, while errno still belongs to the failed call.
  File file(fd, path);
  struct stat st;
  // Asks about the open descriptor, not the path, which may name another file by now.
  if (::fstat(fd, &st) != 0) {
    return fail(errorf("stat %s: %s", path.c_str(), std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(Error(format(S_ISDIR(st.st_mode) ? "%s is a directory" : "%s is not a regular file",
                             path.c_str()),
                      ErrorKind::kNotRegularFile));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return fail(errorf("open %s: %s", path.c_str(), std::strerror(errno)));
  }
  return file;
}

namespace {

int fdOf(intptr_t handle) {
  return static_cast<int>(handle);
}

}  // namespace

void File::close() {
  // Resetting the handle makes a second close, such as the destructor's, do nothing; the number
  // may by then belong to another open file.
  if (handle_ != kNoHandle) ::close(fdOf(handle_));
  handle_ = kNoHandle;
}

Result<FileStamp> File::stamp() {
  struct stat st;
  if (::fstat(fdOf(handle_), &st) != 0) {
    return fail(errorf("stat %s: %s", path_.c_str(), std::strerror(errno)));
  }
  // Whole nanoseconds in one number: 2 s and 5 ns give 2000000005.
  return FileStamp{static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Error File::seek(int64_t offset) {
  if (::lseek(fdOf(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return errorf("seek %s: %s", path_.c_str(), std::strerror(errno));
  }
  return Error::OK();
}

ReadResult File::read(char* buffer, size_t size) {
  while (true) {
    ssize_t n = ::read(fdOf(handle_), buffer, size);
    if (n >= 0) return ReadResult{static_cast<size_t>(n), Error::OK()};
    // A signal arrived before any byte was read, so the same read is simply repeated.
    if (errno == EINTR) continue;
    return ReadResult{0, errorf("read %s: %s", path_.c_str(), std::strerror(errno))};
  }
}

ReadResult File::readAt(int64_t offset, char* buffer, size_t size) {
  while (true) {
    // pread takes its own offset and leaves the shared position alone, which lets several threads
    // call this at once.
    ssize_t n = ::pread(fdOf(handle_), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return ReadResult{static_cast<size_t>(n), Error::OK()};
    if (errno == EINTR) continue;
    return ReadResult{0, errorf("read %s: %s", path_.c_str(), std::strerror(errno))};
  }
}

}  // namespace hoistr::platform

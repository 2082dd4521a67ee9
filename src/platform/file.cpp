#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace hoistr::platform {

Result<File> File::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errorf("open %s: %s", path.c_str(), std::strerror(errno)));
  return File(fd, path);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  close();
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<int64_t> File::size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    return fail(errorf("stat %s: %s", path_.c_str(), std::strerror(errno)));
  }
  return static_cast<int64_t>(st.st_size);
}

Error File::seek(int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return errorf("seek %s: %s", path_.c_str(), std::strerror(errno));
  }
  return Error::OK();
}

ReadResult File::read(char* buffer, size_t size) {
  while (true) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return ReadResult{static_cast<size_t>(n), Error::OK()};
    if (errno == EINTR) continue;
    return ReadResult{0, errorf("read %s: %s", path_.c_str(), std::strerror(errno))};
  }
}

}  // namespace hoistr::platform

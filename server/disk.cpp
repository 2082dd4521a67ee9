/*
 * Wraps POSIX file calls and turns their failures into Error values. New content is collected in a
 * TempFile, flushed and fsynced, then moved to its final name by renameDurably, which also syncs
 * the directories involved; writeFileAtomically runs that whole path in one call. TempFile,
 * FileReader and DirLock each own one descriptor, where -1 means nothing is held, so a move hands
 * it over and only the last holder closes it.
 */
#include "disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace hoistr::server::disk {
namespace {

constexpr size_t kWriteBuffer = 256 * 1024;

// Reads errno, so it must run before any other call that may change it, close included.
Error sysError(const char* what, const std::string& path) {
  return errorf("%s %s: %s", what, path.c_str(), std::strerror(errno));
}

// write may take only part of the data: of 100 bytes it may accept 60, and the next round sends
// the other 40.
Result<void> writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", "a" gives "." and "a/b/" gives
// "a/b".
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void> syncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path));
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  if (rc != 0) {
    errno = saved;
    return fail(sysError("fsync", path));
  }
  return {};
}

Result<void> makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return syncDir(parentOf(path));
  // Another thread may have made the directory a moment ago, so an existing entry is judged by its
  // type alone.
  if (errno != EEXIST) return fail(sysError("mkdir", path));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path));
  if (!S_ISDIR(st.st_mode)) return fail(errorf("%s is not a directory", path.c_str()));
  return {};
}

Result<void> makeDirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  std::string parent = parentOf(path);
  // The recursion climbs to the first directory that exists: for "a/b/c" with only "a" present, it
  // makes "a/b" and then "a/b/c". It stops below "." and "/", which need no making.
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = makeDirs(parent); !r) return r;
  }
  return makeDir(path);
}

Result<std::string> makeTempDir(const std::string& dir, const std::string& prefix) {
  std::string templ = dir + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(templ.data())) return fail(sysError("create a directory in", dir));
  return templ;
}

Result<std::optional<std::string>> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(sysError("open", path));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = sysError("read", path);
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<void> writeFileAtomically(const std::string& path, std::string_view content,
                                 const std::string& tmpDir) {
  auto file = TempFile::create(tmpDir, "write");
  if (!file) return fail(file.error());
  if (auto r = file->write(content.data(), content.size()); !r) return r;
  return file->commit(path);
}

Result<void> renameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(errorf("rename %s to %s: %s", from.c_str(), to.c_str(), std::strerror(errno)));
  }
  // The new name is made durable before the removal of the old one. The paths are compared as
  // text, so two spellings of one directory only cost a second sync.
  if (auto r = syncDir(parentOf(to)); !r) return r;
  if (parentOf(from) != parentOf(to)) return syncDir(parentOf(from));
  return {};
}

Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("unlink", path));
  return {};
}

Result<void> removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(errorf("remove %s: %s", path.c_str(), ec.message().c_str()));
  return syncDir(parentOf(path));
}

Result<std::vector<Entry>> listDir(const std::string& path) {
  std::vector<Entry> out;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    if (errno == ENOENT) return out;
    return fail(sysError("opendir", path));
  }
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we looked
      Error err = sysError("stat", path + "/" + name);
      ::closedir(dir);
      return fail(err);
    }
    out.push_back({name, S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    errno = 0;
  }
  int saved = errno;
  ::closedir(dir);
  if (saved != 0) {
    errno = saved;
    return fail(sysError("readdir", path));
  }
  return out;
}

// TempFile

TempFile::TempFile(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), buffer_(new char[kWriteBuffer]) {}

// The source gives up both descriptor and path; otherwise its destructor would close the file and
// unlink it under the new owner.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      buffered_(other.buffered_),
      size_(other.size_) {
  other.fd_ = -1;
  other.path_.clear();
}

TempFile::~TempFile() {
  discard();
}

Result<TempFile> TempFile::create(const std::string& dir, const std::string& prefix) {
  std::string templ = dir + "/" + prefix + "-XXXXXX";
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return fail(sysError("create a file in", dir));
  return TempFile(fd, std::move(templ));
}

// size_ grows first, so size() includes bytes still buffered. With 200000 bytes buffered, a piece
// of 100000 would pass 262144, so the buffer is written out and the piece takes its place. A piece
// of 300000 goes straight to the file, after the flush that keeps the bytes in order.
Result<void> TempFile::write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_ += size;
  if (buffered_ + size > kWriteBuffer) {
    if (auto r = flush(); !r) return r;
    if (size >= kWriteBuffer) return writeAll(fd_, p, size, path_);
  }
  std::memcpy(buffer_.get() + buffered_, p, size);
  buffered_ += size;
  return {};
}

// The buffer counts as empty even after a failed write, so a later call does not send the same
// bytes again.
Result<void> TempFile::flush() {
  if (buffered_ == 0) return {};
  auto r = writeAll(fd_, buffer_.get(), buffered_, path_);
  buffered_ = 0;
  return r;
}

Result<void> TempFile::sync() {
  if (auto r = flush(); !r) return r;
  if (::fsync(fd_) != 0) return fail(sysError("fsync", path_));
  return {};
}

// The content is synced before the rename so that the final name never refers to data not yet on
// disk. Clearing path_ leaves the destructor nothing to unlink. An error can also come from a
// directory sync after the rename, with the new file already in place.
Result<void> TempFile::commit(const std::string& path) {
  if (auto r = sync(); !r) return r;
  if (auto r = renameDurably(path_, path); !r) return r;
  ::close(fd_);
  fd_ = -1;
  path_.clear();
  return {};
}

void TempFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

// FileReader

Result<FileReader> FileReader::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error e = sysError("stat", path);
    ::close(fd);
    return fail(e);
  }
  return FileReader(fd, static_cast<uint64_t>(st.st_size));
}

FileReader::FileReader(FileReader&& other) noexcept : fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

// pread may return fewer bytes than asked for even before the end of the file, so callers must go
// by the returned count.
Result<size_t> FileReader::readAt(uint64_t offset, void* buf, size_t size) {
  for (;;) {
    ssize_t n = ::pread(fd_, buf, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(errorf("read: %s", std::strerror(errno)));
  }
}

// DirLock

Result<DirLock> DirLock::acquire(const std::string& dir) {
  std::string path = dir + "/lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open", path));
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting. The
  // claim lasts while the descriptor is open; the lock file itself stays behind, and its mere
  // presence blocks nobody.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int saved = errno;
    ::close(fd);
    if (saved == EWOULDBLOCK) {
      return fail(errorf("%s is in use by another hoistr-server", dir.c_str()));
    }
    errno = saved;
    return fail(sysError("lock", path));
  }
  return DirLock(fd);
}

DirLock::DirLock(DirLock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace hoistr::server::disk

#include "platform/file.h"

#include <windows.h>

#include <utility>

#include "platform/strings.h"
#include "platform/windows/wide.h"

namespace hoistr::platform {
namespace {

HANDLE handleOf(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::string lastError() {
  return windows::systemMessage(GetLastError());
}

}  // namespace

// Others may read, write, rename or delete the file meanwhile, as on POSIX: a
// file that changes under the run is caught by the part reads. Only a regular
// file is kept: a "\\.\" path names a device or a pipe and is not opened at all
// (opening a pipe would connect to its server); a name that the system maps to a
// device (NUL, COM1) is opened as the file of that name in its folder, by the
// "\\?\" form; and the handle must be a disk file that is no directory.
Result<File> File::open(const std::string& path) {
  std::wstring name = windows::fileSystemPath(path);
  auto notRegular = [&path](bool directory) {
    return fail(
        Error(format(directory ? "%s is a directory" : "%s is not a regular file", path.c_str()),
              ErrorKind::kNotRegularFile));
  };
  if (windows::namesDevice(name)) return notRegular(false);
  HANDLE handle = CreateFileW(
      name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // A directory opens only with the backup flag: without it, access is denied.
    if (code == ERROR_ACCESS_DENIED) {
      DWORD attributes = GetFileAttributesW(name.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return notRegular(true);
      }
    }
    return fail(errorf("open %s: %s", path.c_str(), windows::systemMessage(code).c_str()));
  }
  File file(reinterpret_cast<intptr_t>(handle), path);
  if (GetFileType(handle) != FILE_TYPE_DISK) return notRegular(false);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    return fail(errorf("stat %s: %s", path.c_str(), lastError().c_str()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return notRegular(true);
  return file;
}

void File::close() {
  if (handle_ != kNoHandle) CloseHandle(handleOf(handle_));
  handle_ = kNoHandle;
}

// The size and last-write time that the file system keeps for the open file,
// asked on the handle that is read, not by path.
Result<FileStamp> File::stamp() {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handleOf(handle_), &info)) {
    return fail(errorf("stat %s: %s", path_.c_str(), lastError().c_str()));
  }
  auto join = [](DWORD high, DWORD low) {
    return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
  };
  return FileStamp{join(info.nFileSizeHigh, info.nFileSizeLow),
                   join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)};
}

Error File::seek(int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  if (offset < 0 || !SetFilePointerEx(handleOf(handle_), to, nullptr, FILE_BEGIN)) {
    return errorf("seek %s: %s", path_.c_str(),
                  offset < 0 ? "negative offset" : lastError().c_str());
  }
  return Error::OK();
}

ReadResult File::read(char* buffer, size_t size) {
  DWORD wanted = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(handleOf(handle_), buffer, wanted, &got, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return ReadResult{0, Error::OK()};
    return ReadResult{0, errorf("read %s: %s", path_.c_str(), lastError().c_str())};
  }
  return ReadResult{got, Error::OK()};
}

// An offset in the OVERLAPPED structure reads there on a handle opened for
// synchronous use too; the system serialises the calls on one handle, and the
// position they move is not used once the parts are sent.
ReadResult File::readAt(int64_t offset, char* buffer, size_t size) {
  if (offset < 0) return ReadResult{0, errorf("read %s: negative offset", path_.c_str())};
  DWORD wanted = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  if (!ReadFile(handleOf(handle_), buffer, wanted, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return ReadResult{0, Error::OK()};
    return ReadResult{0, errorf("read %s: %s", path_.c_str(), lastError().c_str())};
  }
  return ReadResult{got, Error::OK()};
}

}  // namespace hoistr::platform

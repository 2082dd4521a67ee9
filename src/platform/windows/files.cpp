#include "platform/files.h"

#include <windows.h>

#include <random>

#include "platform/temporary_name.h"
#include "platform/windows/wide.h"

namespace hoistr::platform {
namespace {

std::string lastError() { return windows::systemMessage(GetLastError()); }

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  bool close() {
    if (!valid()) return true;
    bool closed = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

Error writeAll(HANDLE handle, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    DWORD chunk = content.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(content.size());
    DWORD written = 0;
    if (!WriteFile(handle, content.data(), chunk, &written, nullptr)) {
      return errorf("write %s: %s", path.c_str(), lastError().c_str());
    }
    content.remove_prefix(written);
  }
  return Error::OK();
}

}  // namespace

Result<bool> pathExists(const std::string& path) {
  if (GetFileAttributesW(windows::toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
  return fail(errorf("stat %s: %s", path.c_str(), windows::systemMessage(code).c_str()));
}

Result<std::string> readWholeFile(const std::string& path) {
  Handle file(CreateFileW(windows::toWide(path).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(errorf("open %s: %s", path.c_str(), lastError().c_str()));
  std::string content;
  LARGE_INTEGER size;
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    content.reserve(static_cast<size_t>(size.QuadPart));
  }
  char chunk[65536];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return fail(errorf("read %s: %s", path.c_str(), lastError().c_str()));
    }
    if (got == 0) break;
    content.append(chunk, got);
  }
  return content;
}

// The new content goes to a fresh ordinary file (not read-only) beside the path,
// is flushed to disk, and is moved over the path in one step, written through.
Error replaceFile(const std::string& path, std::string_view content) {
  std::random_device random;
  std::string temp;
  std::wstring wideTemp;
  HANDLE created = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && created == INVALID_HANDLE_VALUE; ++attempt) {
    temp = detail::temporaryNameBeside(path, random);
    wideTemp = windows::toWide(temp);
    created = CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      return errorf("create %s: %s", temp.c_str(), lastError().c_str());
    }
  }
  if (created == INVALID_HANDLE_VALUE) {
    return errorf("create a temporary file beside %s: every name tried exists", path.c_str());
  }
  Handle file(created);

  Error err = writeAll(file.get(), content, temp);
  if (err.ok() && !FlushFileBuffers(file.get())) {
    err = errorf("sync %s: %s", temp.c_str(), lastError().c_str());
  }
  if (!file.close() && err.ok()) {
    err = errorf("close %s: %s", temp.c_str(), lastError().c_str());
  }
  if (err.ok() && !MoveFileExW(wideTemp.c_str(), windows::toWide(path).c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = errorf("rename %s to %s: %s", temp.c_str(), path.c_str(), lastError().c_str());
  }
  if (!err.ok()) DeleteFileW(wideTemp.c_str());
  return err;
}

}  // namespace hoistr::platform

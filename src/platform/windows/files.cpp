#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <random>

#include "platform/temporary_name.h"
#include "platform/windows/wide.h"

namespace hoistr::platform {
namespace {

std::string lastError() {
  return windows::systemMessage(GetLastError());
}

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

// Opened rather than asked for its attributes: an open follows links to their
// target, so a link whose target is missing does not exist. No access is asked
// for, so a file that others hold open or that this user may not read still
// opens; a directory opens with the backup flag. A device or pipe path is not
// opened (a pipe's server would take the open for a client): it is there for
// the reader to refuse.
Result<bool> pathExists(const std::string& path) {
  std::wstring name = windows::fileSystemPath(path);
  if (windows::namesDevice(name)) return true;
  HANDLE handle =
      CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return true;
  }
  DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
  // Something is there that cannot be opened even so (a file open for deletion,
  // a device in use): it exists.
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) return true;
  return fail(errorf("stat %s: %s", path.c_str(), windows::systemMessage(code).c_str()));
}

Result<std::string> readWholeFile(const std::string& path) {
  Handle file(CreateFileW(windows::fileSystemPath(path).c_str(), GENERIC_READ,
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

namespace {

// Moves the file over the target in one step, written through. A virus scanner, the
// search indexer, a sync or backup agent may hold the target open for a moment
// without letting others delete it; the move then fails with a sharing or access
// error, and is tried again for about five seconds, waiting a little longer each
// time, before it gives up. A directory in the target's place fails at once.
// Returns ERROR_SUCCESS or the last error.
DWORD moveOver(const std::wstring& from, const std::wstring& to) {
  DWORD wait = 10;
  DWORD waited = 0;
  while (true) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return ERROR_SUCCESS;
    }
    DWORD code = GetLastError();
    bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
                code == ERROR_ACCESS_DENIED;
    DWORD attributes = GetFileAttributesW(to.c_str());
    bool directory =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!held || directory || waited >= 5000) return code;
    Sleep(wait);
    waited += wait;
    wait = std::min<DWORD>(wait * 2, 500);
  }
}

}  // namespace

// The new content goes to a fresh ordinary file (not read-only) beside the path,
// is flushed to disk, and is moved over the path in one step, written through.
Error replaceFile(const std::string& path, std::string_view content) {
  std::random_device random;
  std::string temp;
  std::wstring wideTemp;
  HANDLE created = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && created == INVALID_HANDLE_VALUE; ++attempt) {
    temp = detail::temporaryNameBeside(path, random);
    wideTemp = windows::fileSystemPath(temp);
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
  if (err.ok()) {
    if (DWORD code = moveOver(wideTemp, windows::fileSystemPath(path)); code != ERROR_SUCCESS) {
      err = errorf("rename %s to %s: %s", temp.c_str(), path.c_str(),
                   windows::systemMessage(code).c_str());
    }
  }
  if (!err.ok()) DeleteFileW(wideTemp.c_str());
  return err;
}

}  // namespace hoistr::platform

#include "platform/environment.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace hoistr::platform {

// The process's wide environment, asked of the system: the C runtime's copies are
// made from the narrow one, in the ANSI code page, which loses what it cannot show.
std::optional<std::string> environmentVariable(const char* name) {
  std::wstring wideName = windows::toWide(name);
  std::wstring value(64, L'\0');
  while (true) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                      static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set and empty
    }
    if (n < value.size()) {
      value.resize(n);
      return windows::toUtf8(value);
    }
    value.resize(n);  // n counts the terminating null when the buffer is short
  }
}

}  // namespace hoistr::platform

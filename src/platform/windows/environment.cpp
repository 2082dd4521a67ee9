#include "platform/environment.h"

#include <cstdlib>

#include "platform/windows/wide.h"

namespace hoistr::platform {

// The wide environment: the narrow one is in the ANSI code page.
std::optional<std::string> environmentVariable(const char* name) {
  const wchar_t* value = _wgetenv(windows::toWide(name).c_str());
  if (value == nullptr) return std::nullopt;
  return windows::toUtf8(value);
}

}  // namespace hoistr::platform

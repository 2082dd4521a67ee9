// File-system queries the front end needs. Safe from any thread.
#pragma once

#include <string>

#include "platform/error.h"

namespace hoistr::platform {

// Whether something exists at the path, following links: true, false when the
// path or a directory on the way to it is missing, or the system's error text.
Result<bool> pathExists(const std::string& path);

}  // namespace hoistr::platform

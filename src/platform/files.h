// File-system operations on whole files, named by path. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace hoistr::platform {

// Whether something exists at the path, following links: true, false when the
// path or a directory on the way to it is missing, or the system's error text.
Result<bool> pathExists(const std::string& path);

// The whole content of the file; on failure the system's text for the reason.
Result<std::string> readWholeFile(const std::string& path);

// Replaces the file's content in one step: the content goes to a new file beside
// it, is flushed to disk and then renamed over the path, so that a reader, a crash
// or an end of the process at any moment finds either the old file whole or the
// new one. A new file gets the permission bits 0644 (less the umask). On failure
// the old file stays as it was, the temporary file is removed, and the error
// carries the system's text.
Error replaceFile(const std::string& path, std::string_view content);

}  // namespace hoistr::platform

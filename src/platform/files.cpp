/*
 * Answers whether a path exists through stat, keeping a missing path apart from a failure to look.
 */
#include "platform/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace hoistr::platform {

Result<bool> pathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(errorf("stat %s: %s", path.c_str(), std::strerror(errno)));
}

}  // namespace hoistr::platform

/*
 * Reads an environment variable, telling an unset one (nullopt) from one set to nothing.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace hoistr::platform {

std::optional<std::string> environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace hoistr::platform

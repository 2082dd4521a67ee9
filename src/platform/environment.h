// Reading the process environment. Safe from any thread as long as nothing
// changes the environment meanwhile (the program never does; tests change it
// only before they start threads).
#pragma once

#include <optional>
#include <string>

namespace hoistr::platform {

// The value of the environment variable, or nullopt when it is not set.
std::optional<std::string> environmentVariable(const char* name);

}  // namespace hoistr::platform

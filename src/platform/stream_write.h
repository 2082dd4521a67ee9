// The system's own write to standard output or standard error, for process.cpp,
// which serialises the calls. Writes the whole text; a failed write is dropped.
#pragma once

#include <string_view>

namespace hoistr::platform::detail {

enum class Stream { Output, Error };

void writeWhole(Stream stream, std::string_view text);

}  // namespace hoistr::platform::detail

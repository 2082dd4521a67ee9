// The conventions of the console text: the separator lines, printing to standard
// output through the process's one shared writer. Every function here is safe from any thread; a single call's text
// reaches standard output in one piece.
#pragma once

#include <string>
#include <string_view>

#include "platform/printf_format.h"

namespace hoistr::console {

// 80 "=" and a line end: frames the banner and the closing retry notice.
inline constexpr std::string_view kHeavySeparator =
    "================================================================================\n";
// 80 "-" and a line end: under section headings and around option errors.
inline constexpr std::string_view kLightSeparator =
    "--------------------------------------------------------------------------------\n";

// Writes the text to standard output.
void print(std::string_view text);
// Writes the printf-style formatted text to standard output.
void printf(const char* format, ...) HOISTR_PRINTF_FORMAT(1, 2);

}  // namespace hoistr::console

// printf-style formatting into a std::string. Pure functions, safe from any thread.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/printf_format.h"

namespace hoistr {

std::string format(const char* format, ...) HOISTR_PRINTF_FORMAT(1, 2);
std::string vformat(const char* format, va_list args);

}  // namespace hoistr

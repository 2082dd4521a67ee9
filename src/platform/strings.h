// printf-style formatting into a std::string. Pure functions, safe from any thread.
#pragma once

#include <cstdarg>
#include <string>

namespace hoistr {

std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* format, va_list args);

}  // namespace hoistr

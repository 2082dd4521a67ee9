/*
 * Builds strings and Error messages from printf-style arguments: both public functions pass their
 * argument list to vformat, which measures the text before writing it.
 */
#include "error.h"

#include <cstdarg>
#include <cstdio>

namespace hoistr::server {
namespace {

std::string vformat(const char* fmt, va_list args) {
  // A va_list is used up by one pass, so the measuring pass gets a copy.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

}  // namespace

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  return out;
}

Error errorf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  return Error(std::move(out));
}

}  // namespace hoistr::server

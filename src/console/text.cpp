/*
 * Both functions hand one string to the shared writer; formatted text is built whole before it is
 * written.
 */
#include "console/text.h"

#include <cstdarg>

#include "platform/process.h"
#include "platform/strings.h"

namespace hoistr::console {

void print(std::string_view text) {
  platform::writeStdout(text);
}

void printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  platform::writeStdout(text);
}

}  // namespace hoistr::console

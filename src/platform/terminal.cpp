/*
 * Builds the escape text that moves the cursor up before a redraw.
 */
#include "platform/terminal.h"

#include "platform/strings.h"

namespace hoistr::platform {

std::string cursorUpText(int rows) {
  // Terminals take ESC[0A as one row up, so 0 must send nothing.
  if (rows <= 0) return std::string();
  return format("\x1b[%dA\r", rows);
}

}  // namespace hoistr::platform

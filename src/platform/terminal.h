// Terminal is the console behind standard output, as the progress display needs
// it: its size, its line-wrap mode and the one write that carries a redraw. The
// real one (stdoutTerminal) asks the terminal on standard output afresh at every
// call; tests put a fake in its place. Every method is safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace hoistr::platform {

struct TerminalSize {
  int columns = 0;
  int rows = 0;
};

// The part of the console mode the progress display changes: wrapping at the end
// of a line.
struct ConsoleMode {
  bool lineWrap = true;
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Columns and rows of the terminal; an error when standard output is not a terminal.
  virtual Result<TerminalSize> size() = 0;
  // The current mode; an error when standard output is not a terminal.
  virtual Result<ConsoleMode> mode() = 0;
  // Sets the mode; an error when it cannot be set.
  virtual Error setMode(ConsoleMode mode) = 0;
  // Writes the whole text to standard output in one write; a failed write is dropped.
  virtual void write(std::string_view text) = 0;
};

// The terminal on standard output of this process.
Terminal& stdoutTerminal();

// The text that puts the cursor at column 0, rows up from its row: ESC[nA and
// "\r"; nothing for 0 rows. A terminal stops the cursor at its top row.
std::string cursorUpText(int rows);

}  // namespace hoistr::platform

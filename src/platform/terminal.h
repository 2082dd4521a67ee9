// Terminal is the console behind standard output, as the progress display needs
// it: its size, its mode, plain writes and the redraw of a block of lines in
// place. The real one (stdoutTerminal) asks the console on standard output afresh
// at every call; tests put a fake in its place. Every method is safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace hoistr::platform {

struct TerminalSize {
  int columns = 0;
  int rows = 0;
};

// The console mode, a 32-bit word saved and given back whole. The progress
// display clears two of its bits while it draws: wrapping at the end of a line,
// and the interpretation of escape sequences in what is written. A Windows console
// has such a word; a POSIX terminal has no mode to read, and its word has both
// bits set (it wraps unless told otherwise and always interprets escapes), of
// which only the wrap bit can be changed.
//
// A Windows console also has an input mode, saved and given back with it: there
// the progress display turns off quick-edit selection, in which a mouse click
// holds every write to the console until a key is pressed. A console without one
// (POSIX, or no console input to read) has no input word.
struct ConsoleMode {
  static constexpr uint32_t kWrapAtEndOfLine = 0x2;
  static constexpr uint32_t kVirtualTerminal = 0x4;
  // Input mode bits: insert mode, quick-edit selection, and the flag without
  // which a mode change leaves those two as they are (and a read of the mode set
  // so shows neither).
  static constexpr uint32_t kInsert = 0x20;
  static constexpr uint32_t kQuickEdit = 0x40;
  static constexpr uint32_t kExtendedFlags = 0x80;
  uint32_t bits = kWrapAtEndOfLine | kVirtualTerminal;
  std::optional<uint32_t> input;

  bool lineWrap() const { return (bits & kWrapAtEndOfLine) != 0; }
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
  // Puts the cursor at column 0, rowsUp rows above its row (the top row at most,
  // from where it is for 0), then writes the block as write does. Each system
  // moves the cursor its own way: an escape sequence in the same write, or a
  // console call before it.
  virtual void redraw(int rowsUp, std::string_view block) = 0;
};

// The terminal on standard output of this process.
Terminal& stdoutTerminal();

// The output code page of the console on standard output; 0 when standard output
// is not a console or the system has no console code pages.
unsigned consoleOutputCodePage();

// The text that puts the cursor at column 0, rows up from its row: ESC[nA and
// "\r"; nothing for 0 rows. A terminal stops the cursor at its top row.
std::string cursorUpText(int rows);

}  // namespace hoistr::platform

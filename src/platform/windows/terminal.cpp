#include "platform/terminal.h"

#include <windows.h>

#include <algorithm>

#include "platform/process.h"
#include "platform/windows/wide.h"

namespace hoistr::platform {
namespace {

HANDLE output() {
  return GetStdHandle(STD_OUTPUT_HANDLE);
}

// The console's input buffer, whatever standard input is (a redirected standard
// input still leaves the console's mouse selection on); opened once, for the
// process's life. INVALID_HANDLE_VALUE without a console.
HANDLE consoleInput() {
  static HANDLE input =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  return input;
}

std::string lastError() {
  return windows::systemMessage(GetLastError());
}

// The console on standard output through the console API. The columns are the
// screen buffer's: its width is where lines wrap or are cut. The rows are the
// window's: moving the cursor above them would scroll the view up to it and back
// at every redraw, so the bar pool rewrites only the rows the window shows.
class ConsoleTerminal : public Terminal {
 public:
  Result<TerminalSize> size() override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(output(), &info)) {
      return fail(errorf("Failed to read the console size: %s", lastError().c_str()));
    }
    return TerminalSize{info.dwSize.X, info.srWindow.Bottom - info.srWindow.Top + 1};
  }

  Result<ConsoleMode> mode() override {
    DWORD bits;
    if (!GetConsoleMode(output(), &bits)) {
      return fail(errorf("Standard output is not a console: %s", lastError().c_str()));
    }
    ConsoleMode mode{bits, std::nullopt};
    DWORD input;
    if (consoleInput() != INVALID_HANDLE_VALUE && GetConsoleMode(consoleInput(), &input)) {
      mode.input = input;
    }
    return mode;
  }

  // The input mode is best effort: a console that keeps quick-edit selection
  // still shows the bars.
  Error setMode(ConsoleMode mode) override {
    if (!SetConsoleMode(output(), mode.bits)) {
      return errorf("The console refused the mode: %s", lastError().c_str());
    }
    if (mode.input) SetConsoleMode(consoleInput(), *mode.input);
    return Error::OK();
  }

  void write(std::string_view text) override { writeStdout(text); }

  // The cursor is put in place with the console API, then the block is written;
  // a console that cannot say where the cursor is gets the block where it is.
  void redraw(int rowsUp, std::string_view block) override {
    if (rowsUp > 0) {
      CONSOLE_SCREEN_BUFFER_INFO info;
      if (GetConsoleScreenBufferInfo(output(), &info)) {
        COORD target{0, static_cast<SHORT>(std::max(0, info.dwCursorPosition.Y - rowsUp))};
        SetConsoleCursorPosition(output(), target);
      }
    }
    writeStdout(block);
  }
};

}  // namespace

Terminal& stdoutTerminal() {
  static ConsoleTerminal terminal;
  return terminal;
}

unsigned consoleOutputCodePage() {
  return GetConsoleOutputCP();
}

}  // namespace hoistr::platform

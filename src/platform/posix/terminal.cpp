#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"

namespace hoistr::platform {
namespace {

class StdoutTerminal : public Terminal {
 public:
  Result<TerminalSize> size() override {
    struct winsize ws {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) {
      return fail(errorf("Failed to read the terminal size: %s", std::strerror(errno)));
    }
    return TerminalSize{ws.ws_col, ws.ws_row};
  }

  // A terminal cannot report whether it wraps; it does unless told otherwise,
  // and only the progress display tells it otherwise.
  Result<ConsoleMode> mode() override {
    if (!::isatty(STDOUT_FILENO)) {
      return fail(errorf("Standard output is not a terminal: %s", std::strerror(errno)));
    }
    return ConsoleMode{};
  }

  Error setMode(ConsoleMode mode) override {
    if (!::isatty(STDOUT_FILENO)) {
      return errorf("Standard output is not a terminal: %s", std::strerror(errno));
    }
    writeStdout(mode.lineWrap() ? "\x1b[?7h" : "\x1b[?7l");
    return Error::OK();
  }

  void write(std::string_view text) override { writeStdout(text); }

  // One write: the cursor move goes out with the block it belongs to.
  void redraw(int rowsUp, std::string_view block) override {
    writeStdout(cursorUpText(rowsUp) + std::string(block));
  }
};

}  // namespace

Terminal& stdoutTerminal() {
  static StdoutTerminal terminal;
  return terminal;
}

unsigned consoleOutputCodePage() { return 0; }

}  // namespace hoistr::platform

// A tmux server of a test's own, to run programs on a real terminal of a fixed
// size and read the screen back.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace hoistr::testing {

// The server lives on a socket in a temporary directory of its own and is
// killed when the object goes. Inside its panes a plain `tmux` reaches it too.
class TmuxServer {
 public:
  TmuxServer();
  ~TmuxServer();
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  // Runs tmux with the arguments against this server; a call that takes more
  // than two minutes is ended.
  RunResult operator()(std::vector<std::string> args) const;
  // The temporary directory, for the files of the test's panes.
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string socket_;
};

// The rows of a captured screen without their trailing spaces, and without the
// empty rows at its end.
std::vector<std::string> screenLines(const std::string& text);

}  // namespace hoistr::testing

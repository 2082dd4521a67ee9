/*
 * Runs each tmux command as its own process, tied to one server by the socket path.
 */
#include "support/tmux.h"

#include <sstream>

namespace hoistr::testing {

TmuxServer::TmuxServer() : socket_(dir_.file("tmux.sock")) {}

TmuxServer::~TmuxServer() {
  (*this)({"kill-server"});
}

RunResult TmuxServer::operator()(std::vector<std::string> args) const {
  args.insert(args.begin(), {"/usr/bin/timeout", "120", "/usr/bin/tmux", "-S", socket_});
  return run(args);
}

std::vector<std::string> screenLines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // "ab  " gives 1 and is cut from 2; for a row of spaces npos + 1 wraps to 0, which empties it.
    line.erase(line.find_last_not_of(' ') + 1);
    out.push_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace hoistr::testing

// The request log: one line per request on standard error, made of the time,
// the peer, the method and target (with any access token blotted out), the
// status, the time taken and a note that says what was stored or why the request
// was refused. Safe from any thread: a request moves between threads as it is
// served, so its note is the request's own, lent to the thread that works on it
// for the time of a NoteScope; each line reaches standard error in one write.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace hoistr::server::requestlog {

using Clock = std::chrono::steady_clock;

// While it lives, note() on this thread sets `target`: the note of the request
// that the thread works on. Scopes nest; the inner one wins until it goes.
class NoteScope {
 public:
  explicit NoteScope(std::string& target);
  ~NoteScope();
  NoteScope(const NoteScope&) = delete;
  NoteScope& operator=(const NoteScope&) = delete;

 private:
  std::string* previous_;
};

// Sets the note of the request this thread works on (of the innermost
// NoteScope); nothing when there is none.
void note(std::string text);
// Writes the line of an answered request that started at `start`.
void finish(std::string_view remote, int remotePort, std::string_view method,
            std::string_view target, int status, Clock::time_point start, std::string_view note);
// Writes one line of the server's own, with the time in front.
void line(std::string_view text);

// The request target as logged: the value of every "token" parameter becomes
// "***", and bytes outside printable ASCII are percent-encoded.
std::string redactTarget(std::string_view target);

}  // namespace hoistr::server::requestlog

// The request log: one line per request on standard error, made of the time,
// the peer, the method and target (with any access token blotted out), the
// status, the time taken and a note that says what was stored or why the request
// was refused. Safe from any thread: the per-request state is the calling
// thread's own (a request is served on one thread from start to end), and each
// line reaches standard error in one write.
#pragma once

#include <string>
#include <string_view>

namespace hoistr::server::requestlog {

// Marks the start of the request this thread now serves.
void begin();
// Sets the note of the request this thread serves.
void note(std::string text);
// Writes the line of the request this thread has answered and forgets its start and note.
void finish(std::string_view remote, int remotePort, std::string_view method,
            std::string_view target, int status);
// Writes one line of the server's own, with the time in front.
void line(std::string_view text);

// The request target as logged: the value of every "token" parameter becomes
// "***", and bytes outside printable ASCII are percent-encoded.
std::string redactTarget(std::string_view target);

}  // namespace hoistr::server::requestlog

// The process as a whole: its standard streams, its arguments, its processor count
// and its end.
// Every function here is safe to call from any thread. Writes to standard output
// and standard error are unbuffered and serialised by one lock per stream, so a
// text handed to one call reaches the stream in one piece, and ending the process
// never cuts a write in half.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hoistr::platform {

// Writes the whole text to standard output. A failed write (a closed pipe) is dropped.
void writeStdout(std::string_view text);
// Writes the whole text to standard error. A failed write is dropped.
void writeStderr(std::string_view text);

// Ends the process with the status. The first caller wins: it waits for any write
// in progress, then ends the process at once, running no clean-up; a caller that
// races it blocks until the process is gone, so its status never replaces the first.
[[noreturn]] void exitProcess(int status);

// Logical processors this process may run on, at least 1: its affinity mask; on
// Windows, when the mask leaves none out, those of every processor group.
int64_t availableProcessors();

// Sets SIGPIPE to ignored, so that writing to a closed connection or pipe is an
// ordinary error instead of the end of the process. Call once at start. Nothing
// to do on Windows, which has no such signal.
void ignoreBrokenPipes();

// The program's arguments, the program's name first, in UTF-8: main's own on
// POSIX; on Windows, where main's arrive in the ANSI code page and lose what it
// cannot show, from the wide-character command line.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace hoistr::platform

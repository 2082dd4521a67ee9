// The Windows command line split into arguments. Pure functions, safe from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hoistr::platform {

// Splits a Windows command line (in UTF-8) into its arguments by the rules of
// the system's own splitter (CommandLineToArgvW), which lives in shell32: a
// console program that loads shell32 loads user32 and gdi32 with it, and is then
// no longer told of a logoff or a shutdown.
// - The program's name comes first: up to the next double quote when it starts
//   with one, else up to the first space or tab; nothing in it is special.
// - Spaces and tabs outside double quotes separate arguments.
// - 2n backslashes before a double quote give n backslashes and the quote starts
//   or ends a quoted stretch; 2n+1 give n backslashes and a literal quote;
//   backslashes before anything else are kept.
// - Inside a quoted stretch, a doubled double quote gives a literal quote and
//   ends the stretch (a run of quotes is counted modulo 3).
// An empty line gives no arguments at all.
std::vector<std::string> splitWindowsCommandLine(std::string_view line);

}  // namespace hoistr::platform

// The number of console columns a text takes. Everything here is safe from any
// thread; only eastAsianMode (and textColumns without a mode, through it) looks
// outside, at the environment and the console, once, at its first call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hoistr::console {

// Columns of UTF-8 text: controls, format characters, combining marks and
// unassigned code points count 0; in East Asian mode, East Asian ambiguous and
// private use characters count 2; wide and fullwidth characters and emoji count 2;
// everything else 1. Then each run of ESC, one or more "[" or digits, and "m"
// counts 0 as a whole. A byte that is not valid UTF-8 counts 1.
int textColumns(std::string_view text, bool eastAsian);

// textColumns in the mode of this process (eastAsianMode).
int textColumns(std::string_view text);

// Whether East Asian ambiguous characters take two columns, settled from the
// value of RUNEWIDTH_EASTASIAN (nullopt when unset) and the console's output code
// page: "1" turns the mode on and any other non-empty value off; when the variable
// is unset or empty, the mode is on for the code pages 932, 936, 949, 950 and 51932.
bool eastAsianModeFrom(std::optional<std::string> variable, unsigned codePage);

// The East Asian mode of this process, from RUNEWIDTH_EASTASIAN and the console's
// output code page as they are at the first call; the same value afterwards.
bool eastAsianMode();

}  // namespace hoistr::console

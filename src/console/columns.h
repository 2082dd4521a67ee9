// The number of console columns a text takes. Pure function, safe from any thread.
#pragma once

#include <string_view>

namespace hoistr::console {

// Columns of UTF-8 text: controls, format characters, combining marks and
// unassigned code points count 0, wide and fullwidth characters and emoji 2,
// everything else 1 (East Asian ambiguous characters included); then each run of
// ESC, one or more "[" or digits, and "m" counts 0 as a whole. A byte that is not
// valid UTF-8 counts 1.
int textColumns(std::string_view text);

}  // namespace hoistr::console

// The %q quoting of texts in messages: a path, an option value or a record's key
// shown so that the reader sees exactly which bytes it holds. A pure function,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace hoistr {

// The text in double quotes, with a backslash before each `"` and `\`, and
// escapes for what does not print: \a \b \f \n \r \t \v, \xNN for other control
// bytes and for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for
// non-printing characters. Printable characters, non-ASCII ones included, stay.
std::string quote(std::string_view text);

}  // namespace hoistr

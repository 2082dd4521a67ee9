// The %q quoting of texts in messages: a path, an option value or a record's key
// shown so that the reader sees exactly which bytes it holds. A pure function,
// safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hoistr {

// The text in double quotes, with a backslash before each `"` and `\`, and
// escapes for what does not print: \a \b \f \n \r \t \v, \xNN for other control
// bytes and for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for
// non-printing characters. Printable characters, non-ASCII ones included, stay.
std::string quote(std::string_view text);

// A text that came from outside the program (a service's or a proxy's reason
// phrase, libcurl's words that may quote what a peer sent) as a message may show
// it: what does not print is escaped as quote() escapes it, so that no control
// character or byte that is not UTF-8 reaches the terminal; everything else,
// backslashes and double quotes included, stays, so an ordinary phrase shows as
// it came. A text longer than kShownLimit bytes is cut there, at a character's
// start, and marked with " [cut: N more bytes]".
std::string shownText(std::string_view text);
// The same text in double quotes, as quote() writes it, cut and marked the same way.
std::string quoteShown(std::string_view text);

inline constexpr size_t kShownLimit = 512;

}  // namespace hoistr

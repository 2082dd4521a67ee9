#include "console/columns.h"

#include <gtest/gtest.h>

#include <string>

namespace hoistr::console {
namespace {

TEST(TextColumns, CountsWhatTheScreenShows) {
  struct Case {
    std::string text;
    int want;
  } cases[] = {
      {"", 0},
      {"Part 3   [SKIPPED] ", 19},
      {"\xe4\xb8\xad\xe6\x96\x87", 4},  // two wide characters
      {"\xf0\x9f\x98\x80", 2},          // emoji
      {"e\xcc\x81", 1},                 // combining acute accent
      {"a\tb\r\x7f", 2},                // controls
      {"\xe2\x80\x8b|", 1},             // zero-width space, a format character
      {"\xcd\xb8", 0},                  // unassigned code point
      {"\xc3\xa9\xe2\x94\x80", 2},      // é and a box line: one column each
      {"\x1b[32mok\x1b[0m", 2},         // colour escapes take no room
      {"\x1b[1;32mok", 8},              // ";" ends no escape run: only ESC is free
      {"\x1b[m", 0},
      {"\x1bm", 1},  // an escape run needs "[" or a digit before "m"
      {"\x1b"
       "5m",
       0},
      {"x\xff", 2},  // a byte that is not UTF-8 counts one
  };
  for (const auto& c : cases) EXPECT_EQ(textColumns(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace hoistr::console

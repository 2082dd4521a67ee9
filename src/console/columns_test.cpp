#include "console/columns.h"

#include <gtest/gtest.h>

#include <optional>
#include <iterator>
#include <string>

#include "platform/environment.h"
#include "platform/terminal.h"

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
  for (const auto& c : cases) EXPECT_EQ(textColumns(c.text, false), c.want) << c.text;
}

TEST(TextColumns, EastAsianModeWidensAmbiguousAndPrivateUse) {
  struct Case {
    std::string text;
    int narrow;
    int eastAsian;
  } cases[] = {
      {"a", 1, 1},
      {"\xc3\xa9", 1, 2},              // é, ambiguous
      {"\xc2\xb1", 1, 2},              // ±, ambiguous
      {"\xce\xa9", 1, 2},              // Ω, ambiguous
      {"\xe2\x94\x80", 1, 2},          // box line, ambiguous
      {"\xe6\x97\xa5", 2, 2},          // 日, wide
      {"\xee\x80\x80", 1, 2},          // U+E000, private use
      {"\xf3\xb0\x80\x80", 1, 2},      // U+F0000, private use
      {"\xcc\x81", 0, 0},              // combining acute accent, ambiguous too
      {"\xc2\xad", 0, 0},              // soft hyphen: a format character, ambiguous too
      {"\xf0\x9f\x98\x80", 2, 2},      // emoji
      {"\x07", 0, 0},                  // control
      {"\xff", 1, 1},                  // not UTF-8
      {"\xce\xa9\xc2\xb1\xe6\x97\xa5 e\xcc\x81x", 7, 9},  // Ω±日, space, é decomposed, x
      {"\x1b[1;31m\xc3\xa9\x1b[0m", 7, 8},  // only ESC of ESC[1;31m is free; all of ESC[0m
      {"\x1b[31m\xc2\xb1\xc2\xb1\x1b[0m", 2, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textColumns(c.text, false), c.narrow) << c.text;
    EXPECT_EQ(textColumns(c.text, true), c.eastAsian) << c.text;
  }
}

TEST(EastAsianMode, SettledByVariableThenCodePage) {
  static constexpr unsigned codePages[] = {437, 65001, 932, 936, 949, 950, 51932};
  struct Case {
    std::optional<std::string> variable;
    bool want[std::size(codePages)];
  } cases[] = {
      {std::nullopt, {false, false, true, true, true, true, true}},
      {"", {false, false, true, true, true, true, true}},
      {"1", {true, true, true, true, true, true, true}},
      {"0", {false, false, false, false, false, false, false}},
      {"yes", {false, false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < std::size(codePages); ++i) {
      EXPECT_EQ(eastAsianModeFrom(c.variable, codePages[i]), c.want[i])
          << (c.variable ? "\"" + *c.variable + "\"" : "unset") << " " << codePages[i];
    }
  }
}

TEST(EastAsianMode, ProcessModeComesFromEnvironmentAndConsole) {
  EXPECT_EQ(eastAsianMode(), eastAsianModeFrom(platform::environmentVariable("RUNEWIDTH_EASTASIAN"),
                                               platform::consoleOutputCodePage()));
  const std::string text = "\xc3\xa9\xe6\x97\xa5";
  EXPECT_EQ(textColumns(text), textColumns(text, eastAsianMode()));
}

}  // namespace
}  // namespace hoistr::console

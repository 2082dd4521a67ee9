/*
 * Checks quote() against exact expected bytes, from an empty text to code points above U+FFFF.
 */
#include "platform/quote.h"

#include <gtest/gtest.h>

namespace hoistr {
namespace {

// The NUL case passes its length, 5, because the literal alone would end at "nul". U+E0001 and the
// emoji both take four bytes, but only the first does not print, so only it is escaped.
TEST(Quote, EscapesAsTheMessagesShowThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"/tmp/my file.bin", R"("/tmp/my file.bin")"},
      {R"(C:\dir\"x".bin)", R"("C:\\dir\\\"x\".bin")"},
      {"a\nb\tc\rd\ae\bf\fg\vh", R"("a\nb\tc\rd\ae\bf\fg\vh")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"h\xc3\xa9llo \xe4\xb8\xad", "\"h\xc3\xa9llo \xe4\xb8\xad\""},  // printable non-ASCII stays
      {"bad\xff\xc3", R"("bad\xff\xc3")"},                             // invalid UTF-8 bytes
      {"\xc2\xa0|\xe2\x80\xa8|\xef\xbb\xbf", R"("\u00a0|\u2028|\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace hoistr

/*
 * Runs redactTarget over a table of targets and compares each result with the exact log text
 * expected, printing the target of a case that fails.
 */
#include "request_log.h"

#include <gtest/gtest.h>

namespace hoistr::server::requestlog {
namespace {

// The parameter name has to match after percent-decoding (%74oken counts as token) yet is logged
// as it was sent; names that merely contain the word keep their values.
TEST(RequestLog, TokensAreBlottedOutAndOddBytesEscaped) {
  struct Case {
    const char* target;
    const char* logged;
  } cases[] = {
      {"/d/abc", "/d/abc"},
      {"/d/abc?token=secret", "/d/abc?token=***"},
      {"/d/abc?a=1&token=secret&b=2", "/d/abc?a=1&token=***&b=2"},
      {"/d/abc?token=s1&token=s2", "/d/abc?token=***&token=***"},
      {"/d/abc?%74oken=secret", "/d/abc?%74oken=***"},
      {"/d/abc?tokens=x&my_token=y", "/d/abc?tokens=x&my_token=y"},
      {"/d/abc?token", "/d/abc?token"},
      {"/a b\x1b\x7f\xc3\xbc", "/a%20b%1B%7F%C3%BC"},
      {"/x?token=a b", "/x?token=***"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactTarget(c.target), c.logged) << c.target;
}

}  // namespace
}  // namespace hoistr::server::requestlog

/*
 * Feeds literal and generated bodies to readFinalizeAnswer and compares the slug, the token or the
 * error message that comes back. Small tables cover member lookup and refusals, while bodies built
 * from long runs of brackets check that depth does not exhaust the stack. The tests share no state
 * and run in any order.
 */
#include "upload/finalize_answer.h"

#include <gtest/gtest.h>

namespace hoistr::upload {
namespace {

TEST(FinalizeAnswer, ReadsTheFirstValueAndIgnoresWhatFollows) {
  struct Case {
    // Kept numbers are written anew from their parsed value, so -1.5e3 comes back as -1500.0, and
    // spaces between elements vanish. A later null also wins: "s" then null leaves slug absent.
    std::string body;
    std::optional<std::string> slug, token;
  } cases[] = {
      {R"({"slug":"s1","token":"t1","other":3})", "s1", "t1"},
      {" \r\n\t{\"token\":\"t\",\"slug\":\"s\"} trailing text {", "s", "t"},
      {R"({"slug":"old","slug":"new"})", "new", std::nullopt},
      {R"({"Slug":"x","token":"t"})", std::nullopt, "t"},
      {"null", std::nullopt, std::nullopt},
      {"null and more", std::nullopt, std::nullopt},
      {R"({"slug":42,"token":{"a":[1,true]}})", "42", R"({"a":[1,true]})"},
      {R"({"slug":null,"token":"\u00e9"})", std::nullopt, "\xC3\xA9"},
      {R"({"slug":"s","slug":null,"token":[]})", std::nullopt, "[]"},
      {R"({"slug":{"b":[{}, -1.5e3, "x\"y"],"a":{"c":null}},"token":false})",
       R"({"b":[{},-1500.0,"x\"y"],"a":{"c":null}})", "false"},
      {R"({"pad":{"slug":"inner","token":["x"]},"slug":"outer"})", "outer", std::nullopt},
  };
  for (const Case& c : cases) {
    auto answer = readFinalizeAnswer(c.body);
    // Must stop the test here, since the lines below dereference the answer.
    ASSERT_TRUE(answer) << c.body << ": " << answer.error().message();
    EXPECT_EQ(answer->slug, c.slug) << c.body;
    EXPECT_EQ(answer->token, c.token) << c.body;
  }
}

// Members other than "slug" and "token" are dropped as they are read, at any
// depth; a kept value of any depth comes back as text without recursion.
TEST(FinalizeAnswer, ReadsAnswersNestedMillionsDeep) {
  const size_t depth = 4'000'000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  auto dropped = readFinalizeAnswer(R"({"pad":)" + nested + R"(,"slug":"s","token":"t"})");
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(dropped->slug, "s");
  EXPECT_EQ(dropped->token, "t");

  auto kept = readFinalizeAnswer(R"({"slug":)" + nested + "}");
  ASSERT_TRUE(kept) << kept.error().message();
  // EXPECT_TRUE keeps a mismatch from printing two strings of 8,000,000 characters each.
  EXPECT_TRUE(kept->slug == nested);

  auto unclosed = readFinalizeAnswer(R"({"slug":)" + std::string(depth, '['));
  ASSERT_FALSE(unclosed);
  EXPECT_NE(unclosed.error().message().find("unexpected end of input"), std::string::npos);
  // The array is read to its end first; only then is its type refused.
  EXPECT_EQ(readFinalizeAnswer(nested).error().message(),
            "the answer is a JSON array, not an object");
}

TEST(FinalizeAnswer, RefusesWhatIsNoObject) {
  // "[1,2]", "text" and 42 parse and are refused for their type; the other five fail in the JSON
  // reader, whose message is passed on.
  for (const char* body : {"", "   ", "[1,2]", "\"text\"", "42", "{\"slug\":", "{slug:1}", "nul"}) {
    auto answer = readFinalizeAnswer(body);
    ASSERT_FALSE(answer) << body;
    EXPECT_FALSE(answer.error().message().empty());
  }
  EXPECT_EQ(readFinalizeAnswer("[]").error().message(),
            "the answer is a JSON array, not an object");
}

// A member nested far deeper than any real answer is still kept as its JSON text:
// writing that text must not take one stack frame per level.
TEST(FinalizeAnswer, KeepsTheTextOfADeeplyNestedMember) {
  const size_t depth = 500'000;
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  // Both members are captured one after the other through the same text buffer, so leftovers of
  // slug would show up in token.
  std::string body = R"({"slug":)" + nested + R"(,"token":{"a":[)" + nested + "]}}";
  auto answer = readFinalizeAnswer(body);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->slug, nested);
  EXPECT_EQ(answer->token, R"({"a":[)" + nested + "]}");
}

}  // namespace
}  // namespace hoistr::upload

#include "upload/finalize_answer.h"

#include <gtest/gtest.h>

namespace hoistr::upload {
namespace {

TEST(FinalizeAnswer, ReadsTheFirstValueAndIgnoresWhatFollows) {
  struct Case {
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
  };
  for (const Case& c : cases) {
    auto answer = readFinalizeAnswer(c.body);
    ASSERT_TRUE(answer) << c.body << ": " << answer.error().message();
    EXPECT_EQ(answer->slug, c.slug) << c.body;
    EXPECT_EQ(answer->token, c.token) << c.body;
  }
}

TEST(FinalizeAnswer, RefusesWhatIsNoObject) {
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
  std::string body = R"({"slug":)" + nested + R"(,"token":{"a":[)" + nested + "]}}";
  auto answer = readFinalizeAnswer(body);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->slug, nested);
  EXPECT_EQ(answer->token, R"({"a":[)" + nested + "]}");
}

}  // namespace
}  // namespace hoistr::upload

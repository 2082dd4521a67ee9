#include "service/finalize_answer.h"

#include <gtest/gtest.h>

#include <vector>

namespace hoistr::service {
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
      {R"({"slug":"s","slug":null,"token":[]})", std::nullopt, "[]"},
      {R"({"slug":{"b":[{}, -1.5e3, "x\"y"],"a":{"c":null}},"token":false})",
       R"({"b":[{},-1500.0,"x\"y"],"a":{"c":null}})", "false"},
      {R"({"pad":{"slug":"inner","token":["x"]},"slug":"outer"})", "outer", std::nullopt},
  };
  for (const Case& c : cases) {
    auto answer = readFinalizeAnswer(c.body);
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
  EXPECT_TRUE(kept->slug == nested);

  auto unclosed = readFinalizeAnswer(R"({"slug":)" + std::string(depth, '['));
  ASSERT_FALSE(unclosed);
  EXPECT_NE(unclosed.error().message().find("unexpected end of input"), std::string::npos);
  EXPECT_EQ(readFinalizeAnswer(nested).error().message(),
            "the answer is a JSON array, not an object");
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

// A message quotes the last 80 bytes of the token the reader stopped in, never
// cutting a UTF-8 sequence.
TEST(FinalizeAnswer, AMessageQuotesAShortExcerptOfTheAnswer) {
  struct Case {
    std::string body, end;
  } cases[] = {
      {R"({"slug":")" + std::string(5000, 'y') + "\x01",
       "; last read: '..." + std::string(72, 'y') + "<U+0001>'"},
      {"{\"" + std::string(5000, 'k'),
       "; last read: '..." + std::string(80, 'k') + "'; expected string literal"},
      {R"({"slug":")" + std::string(100, 'y') + "\xC3\xA9" + std::string(71, 'y') + "\x01",
       "; last read: '..." + std::string(71, 'y') + "<U+0001>'"},
      {"{\"slug\":\"yy\x01", "; last read: '\"yy<U+0001>'"},
  };
  for (const Case& c : cases) {
    auto answer = readFinalizeAnswer(c.body);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message().ends_with(c.end)) << answer.error().message();
  }
}

// Past the part kept whole, an answer is checked as it streams in: whatever the
// pieces it comes in, it reads as the whole body reads, and its members are
// the same values.
TEST(FinalizeAnswer, AStreamedAnswerReadsAsTheWholeBody) {
  using namespace std::string_literals;
  // 2^1024 - 2^970: the least number that rounds past the largest double.
  const std::string past =
      "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664"
      "90179775872070963302864166928879109465555478519404026306574886715058206819089020007083"
      "83676273854845817711531764475730270069855571366959622842914819860834936475292719074168"
      "444365510704342711559699508093042880177904174497792";
  const std::string below = past.substr(0, past.size() - 1) + "1";
  const std::vector<std::string> bodies = {
      // read
      R"({"slug":"s1","token":"t1","other":3})",
      " \r\n\t{\"token\":\"t\",\"slug\":\"s\"} trailing text {",
      R"({"slug":"old","slug":"new"})",
      R"({"Slug":"x","token":"t","slugs":1,"slu":2,"tokens":3})",
      R"({"sl\u0075g":"escaped name","tok\u0065n":"t"})",
      "null and more",
      "nullx",
      R"({"slug":42,"token":{"a":[1,true]}})",
      R"({"slug":null,"token":"\u00e9"})",
      R"({"slug":[1],"slug":"x","token":{"a":1},"token":null})",
      R"({"slug":{"b":[{}, -1.5e3, "x\"y"],"a":{"c":null}},"token":false})",
      R"({"pad":{"slug":"inner","token":["x"]},"slug":"outer"})",
      R"({"slug":"\"\\\/\b\f\n\r\t\u0000\u00e9\u20ac\ud83d\ude00","token":"\u007f"})",
      "{\"slug\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\",\"token\":\"\xF4\x8F\xBF\xBF\"}",
      "\xEF\xBB\xBF {\"slug\":\"after a byte order mark\"}",
      R"({"slug":-0,"token":[0,-1,1.5,2e10,3E-2,4.0e+1,123456789012345678901234567890]})",
      " {\t\"slug\" :\n\"s\" ,\r\"token\" : [ 1 , { \"a\" : null } ] } ",
      "{\"slug\":\"s\"}\0 after a NUL"s,
      // Numbers up to the largest a double holds, and those that round down to it.
      R"({"slug":1.7976931348623157e308,"token":-0.0000001e315})",
      R"({"slug":0.00000000000000000000000000000000001,"token":1e-400})",
      "{\"slug\":" + below + "}",
      "{\"slug\":" + below.substr(0, 200) + "." + below.substr(200) + "0000000000e0}",
      "{\"slug\":" + below + "." + std::string(400, '9') + "}",
      R"({"a":[[[{"b":[]}]]],"slug":[[[]]],"token":{}})",
      // refused
      "",
      "   ",
      "[1,2]",
      "\"text\"",
      "42",
      "-",
      "true",
      "nul",
      "{\"slug\":",
      "{slug:1}",
      R"({"slug":"s",})",
      "{,}",
      R"({"a" "b"})",
      R"({"a":1 "b":2})",
      R"({"a":[1,]})",
      R"({"a":{"b":}})",
      R"({"a":])",
      R"({"a":[})",
      R"({"a":1]})",
      R"({"slug":01})",
      R"({"slug":-})",
      R"({"slug":1.})",
      R"({"slug":1e})",
      R"({"slug":1e+})",
      R"({"slug":.5})",
      R"({"slug":+1})",
      R"({"slug":tru})",
      R"({"slug":nulL})",
      R"({"slug":"\ud83d"})",
      R"({"slug":"\ud83dx"})",
      R"({"slug":"\ud83d\u0041"})",
      R"({"slug":"\ude00"})",
      R"({"slug":"\u12g4"})",
      R"({"slug":"\x"})",
      "{\"slug\":\"\x01\"}",
      "{\"slug\":\"\xC0\xAF\"}",
      "{\"slug\":\"\xE0\x80\x80\"}",
      "{\"slug\":\"\xED\xA0\x80\"}",
      "{\"slug\":\"\xF4\x90\x80\x80\"}",
      "{\"slug\":\"\xF5\x80\x80\x80\"}",
      "{\"slug\":\"\xC3\"}",
      "{\"slug\":\"\x80\"}",
      "\xEF\xBB{}",
      " \xEF\xBB\xBF{}",
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      "{\0}"s,
      "\0{}"s,
      R"({"slug":"s")",
      R"({"slug":1e309})",
      R"({"slug":-1.8e308})",
      R"({"slug":0.000018e313})",
      "{\"slug\":" + past + "}",
      "{\"slug\":" + past + "." + std::string(400, '0') + "1}",
      "{\"slug\":1" + std::string(400, '0') + "}",
      R"({"slug":1e99999999999999999999999999})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    Result<FinalizeAnswer> whole = readFinalizeAnswer(body);
    for (size_t piece : {size_t{1}, size_t{7}, body.size() + 1}) {
      FinalizeAnswerStream stream(/*wholeLimit=*/0);
      for (size_t at = 0; at < body.size(); at += piece) {
        if (!stream.take(std::string_view(body).substr(at, piece))) break;
      }
      Result<FinalizeAnswer> streamed = stream.finish();
      ASSERT_EQ(streamed.has_value(), whole.has_value())
          << "piece " << piece << ": " << (streamed ? whole.error() : streamed.error()).message();
      if (!whole) continue;
      EXPECT_EQ(streamed->slug, whole->slug) << "piece " << piece;
      EXPECT_EQ(streamed->token, whole->token) << "piece " << piece;
    }
  }
}

TEST(FinalizeAnswer, AStreamedAnswerEndsAtItsSizeLimit) {
  const std::string head = R"({"token":"t","pad":")";
  const std::string fits = head + std::string(100 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), 100u);
  FinalizeAnswerStream whole(0, 100);
  EXPECT_TRUE(whole.take(fits.substr(0, 50)));
  EXPECT_FALSE(whole.take(fits.substr(50) + "  and what follows is not read"));
  auto answer = whole.finish();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->token, "t");

  FinalizeAnswerStream endless(0, 100);
  EXPECT_TRUE(endless.take(head));
  EXPECT_FALSE(endless.take(std::string(200, 'x')));
  EXPECT_EQ(endless.finish().error().message(), "the answer is larger than 100 bytes");
  FinalizeAnswerStream large(0, size_t{3} << 20);
  EXPECT_FALSE(large.take(head + std::string(size_t{3} << 20, 'x')));
  EXPECT_EQ(large.finish().error().message(), "the answer is larger than 3 MiB");

  // A broken answer stops the reading too, and says where it broke.
  FinalizeAnswerStream broken(0, 100);
  EXPECT_FALSE(broken.take(R"({"slug":"s"])"));
  EXPECT_EQ(broken.finish().error().message(), "parse error at byte 12: unexpected ']'");
}

// Of the answer only slug and token are kept, each up to 1 MiB: a longer one
// ends the reading there, whether a text or the JSON text of another value.
TEST(FinalizeAnswer, AKeptValueEndsTheReadingAtItsLimit) {
  const std::string limit = "the value of \"slug\" or \"token\" is longer than 1 MiB";
  const size_t mib = size_t{1} << 20;
  for (const std::string& head : {std::string(R"({"slug":")"), std::string(R"({"token":[")")}) {
    SCOPED_TRACE(head);
    FinalizeAnswerStream fits(0);
    // The JSON text of a container value is kept with a few bytes around it.
    EXPECT_TRUE(fits.take(head + std::string(mib - 16, 'a')));
    FinalizeAnswerStream tooLong(0);
    EXPECT_FALSE(tooLong.take(head + std::string(mib + 1, 'a')));
    EXPECT_EQ(tooLong.finish().error().message(), limit);
  }
}

}  // namespace
}  // namespace hoistr::service

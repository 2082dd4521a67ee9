/*
 * Checks that the reader of the finalization answer keeps only the top-level "slug" and "token",
 * and that it refuses bad answers with an exact message. Most tests hand a complete body to
 * readFinalizeAnswer and compare the two optional values or the error text. The streaming tests
 * cut a body into pieces, pass them to take() until it returns false, call finish(), and hold the
 * result against the whole-body reading or a fixed message. Since both paths end in the same
 * parse, any difference comes from how the pieces are gathered or cut at the size limit. The
 * bodies are built in memory, and the tests share no state.
 */
#include "service/finalize_answer.h"

#include <gtest/gtest.h>

#include <vector>

namespace hoistr::service {
namespace {

// Each body here must be read. The parser runs in its non-strict mode, so text after the first
// value is not examined. A "slug" inside "pad" stays out because member names are matched only at
// depth 1, and "Slug" fails the exact comparison. Containers come back compact: the space after a
// comma in the input is gone from the expected text, while -1.5e3 keeps its spelling.
TEST(FinalizeAnswer, ReadsTheFirstValueAndIgnoresWhatFollows) {
  struct Case {
    std::string body;
    // An empty optional stands for a missing member and for null alike. A later null also clears
    // an earlier value: {"slug":"s","slug":null} ends with no slug.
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
       R"({"b":[{},-1.5e3,"x\"y"],"a":{"c":null}})", "false"},
      {R"({"pad":{"slug":"inner","token":["x"]},"slug":"outer"})", "outer", std::nullopt},
  };
  for (const Case& c : cases) {
    auto answer = readFinalizeAnswer(c.body);
    // Stops the test on a refusal, because the lines below dereference the answer.
    ASSERT_TRUE(answer) << c.body << ": " << answer.error().message();
    EXPECT_EQ(answer->slug, c.slug) << c.body;
    EXPECT_EQ(answer->token, c.token) << c.body;
  }
}

// Members other than "slug" and "token" are dropped as they are read, at any
// depth; a kept value of any depth comes back as text without recursion.
TEST(FinalizeAnswer, ReadsAnswersNestedMillionsDeep) {
  // The nested text is 8,000,000 bytes, half of it opening brackets, so a reader that used one
  // stack frame per level would be likely to overflow the stack.
  const size_t depth = 4'000'000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  // Under "pad" no target is set, so each bracket only moves the depth counter and no text is
  // built. The depth must return to exactly 1 for the "slug" and "token" that follow to be
  // recognised.
  auto dropped = readFinalizeAnswer(R"({"pad":)" + nested + R"(,"slug":"s","token":"t"})");
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(dropped->slug, "s");
  EXPECT_EQ(dropped->token, "t");

  // Under "slug" every bracket is added to the kept text, so the refusal comes at opening bracket
  // 1,048,577, one past the 1 MiB limit and long before the first closing one.
  auto kept = readFinalizeAnswer(R"({"slug":)" + nested + "}");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "the value of \"slug\" or \"token\" is longer than 1 MiB");

  // Nothing closes the arrays, so the parser reports a position past the body's last byte, which
  // is what selects the "unexpected end of input" wording.
  auto unclosed = readFinalizeAnswer(R"({"pad":)" + std::string(depth, '['));
  ASSERT_FALSE(unclosed);
  EXPECT_NE(unclosed.error().message().find("unexpected end of input"), std::string::npos);
  // The type of the outermost value is checked at its first event, so this array is refused at its
  // first bracket, whatever its depth.
  EXPECT_EQ(readFinalizeAnswer(nested).error().message(),
            "the answer is a JSON array, not an object");
}

TEST(FinalizeAnswer, RefusesWhatIsNoObject) {
  // Two kinds of refusal are mixed here: the array, the string and 42 are sound JSON of the wrong
  // type, while the others fail in the parser. This loop asks only that some message is given; the
  // exact wording is checked in SaysWhyAnAnswerIsUnreadable.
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
  // Chosen to stay below the 1 MiB limit on a kept value: the slug's text is 1,000,000 bytes and
  // the token's 1,000,008, against 1,048,576. The limit applies to each value separately, so the
  // two together may exceed it.
  const size_t depth = 500'000;
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  std::string body = R"({"slug":)" + nested + R"(,"token":{"a":[)" + nested + "]}}";
  auto answer = readFinalizeAnswer(body);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->slug, nested);
  EXPECT_EQ(answer->token, R"({"a":[)" + nested + "]}");
}

// The parser's words and where it stopped; a text kept for "slug" or "token"
// that would cut or forge the line that shows it, or drive the terminal, is
// refused as the answer.
TEST(FinalizeAnswer, SaysWhyAnAnswerIsUnreadable) {
  using namespace std::string_literals;
  struct Case {
    // The message is compared in full. Byte positions count from 1, and an early end is placed one
    // past the body: the 9 bytes before the text plus 5000 letters make 5009, so the end is
    // reported at byte 5010.
    std::string body, message;
  } cases[] = {
      {"", "parse error at byte 1: unexpected end of input"},
      {R"({"slug":")" + std::string(5000, 'y'),
       "parse error at byte 5010: unexpected end of input"},
      {"\xEF\xBB\xBF{}", "parse error at byte 1: a byte order mark is no JSON value"},
      {R"({"slug":"s"])",
       "parse error at byte 12: syntax error while parsing object - unexpected ']'; expected '}'"},
      {"{\"slug\":\"a\x01\"}",
       "parse error at byte 11: syntax error while parsing value - invalid string: control "
       "character U+0001 (SOH) must be escaped to \\u0001"},
      {"{\"slug\":\"\xC0\xAF\"}",
       "parse error at byte 10: syntax error while parsing value - invalid string: ill-formed "
       "UTF-8 byte"},
      {"{\"slug\":\"a\xC0\"}",
       "parse error at byte 11: syntax error while parsing value - invalid string: ill-formed "
       "UTF-8 byte"},
      // What the parser last read is the service's text: the message leaves it out.
      {"{\"slug\":tru\x1b[2J}",
       "parse error at byte 12: syntax error while parsing value - invalid literal"},
      {"{\"slug\":1" + std::string(400, '0') + "}", "parse error at byte 409: number out of range"},
      {R"({"slug":"a\u0000b"})", "the value of \"slug\" holds control character U+0000"},
      {R"({"token":"t\nToken: forged"})", "the value of \"token\" holds control character U+000A"},
      {R"({"token":"\u001b[2J"})", "the value of \"token\" holds control character U+001B"},
      {R"({"slug":"\u007f"})", "the value of \"slug\" holds control character U+007F"},
      {"{\"slug\":\"\xC2\x9B\"}", "the value of \"slug\" holds control character U+009B"},
      {R"({"slug":"\ude00"})",
       "parse error at byte 15: syntax error while parsing value - invalid string: surrogate "
       "U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {R"({"token":"a\ud800b"})",
       "parse error at byte 18: syntax error while parsing value - invalid string: surrogate "
       "U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"[1]", "the answer is a JSON array, not an object"},
      {"\"s\"", "the answer is a JSON string, not an object"},
      {"42", "the answer is a JSON number, not an object"},
      {"true", "the answer is a JSON boolean, not an object"},
  };
  for (const Case& c : cases) {
    auto answer = readFinalizeAnswer(c.body);
    ASSERT_FALSE(answer) << c.body;
    EXPECT_EQ(answer.error().message(), c.message) << c.body;
  }
  // Elsewhere such texts are dropped, or kept escaped inside the JSON text of a value.
  auto escaped = readFinalizeAnswer(
      "{\"pad\":\"\\u0000\",\"slug\":[\"\\n\\u001b\x7f\xC2\x9B\xC3\xA9\"],\"token\":\"t\"}");
  ASSERT_TRUE(escaped) << escaped.error().message();
  EXPECT_EQ(escaped->slug, R"(["\n\u001b\u007f\u009b\u00e9"])");
}

// Whatever the pieces an answer comes in, it reads as the whole body reads, and
// its members are the same values.
TEST(FinalizeAnswer, AStreamedAnswerReadsAsTheWholeBody) {
  using namespace std::string_literals;
  // Each body with whether it is read (true) or refused.
  const std::vector<std::pair<std::string, bool>> bodies = {
      {R"({"slug":"s1","token":"t1","other":3})", true},
      {" \r\n\t{\"token\":\"t\",\"slug\":\"s\"} trailing text {", true},
      {R"({"slug":"old","slug":"new"})", true},
      {R"({"Slug":"x","token":"t","slugs":1,"slu":2,"tokens":3})", true},
      {R"({"sl\u0075g":"escaped name","tok\u0065n":"t"})", true},
      {"null and more", true},
      {"nullx", true},
      {R"({"slug":42,"token":{"a":[1,true]}})", true},
      {R"({"slug":null,"token":"\u00e9"})", true},
      {R"({"slug":[1],"slug":"x","token":{"a":1},"token":null})", true},
      {R"({"slug":{"b":[{}, -1.5e3, "x\"y"],"a":{"c":null}},"token":false})", true},
      {R"({"pad":{"slug":"inner","token":["x"]},"slug":"outer"})", true},
      {R"({"slug":"\"\\\/\u00e9\u20ac\ud83d\ude00","token":["\b\f\n\r\t\u0000\u007f"]})", true},
      {R"({"slug":"\b\f\n\r\t"})", false},
      {"{\"slug\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"token\":\"\xF4\x8F\xBF\xBF\"}", true},
      {"{\"slug\":\"\x7F\"}", false},
      {"\xEF\xBB\xBF {\"slug\":\"after a byte order mark\"}", false},
      {R"({"slug":-0,"token":[0,-1,1.5,2e10,3E-2,4.0e+1,123456789012345678901234567890]})", true},
      {" {\t\"slug\" :\n\"s\" ,\r\"token\" : [ 1 , { \"a\" : null } ] } ", true},
      {"{\"slug\":\"s\"}\0 after a NUL"s, true},
      // Numbers are kept as written, within a double's range; past it they are refused.
      {R"({"slug":1e308,"token":-0.0000001e315})", true},
      {R"({"slug":1.000000000000000000000000000000001})", true},
      {R"({"slug":1e309})", false},
      {"{\"slug\":1" + std::string(400, '0') + "}", false},
      // A lone surrogate escape, high or low, is no text: refused wherever it stands.
      {R"({"slug":"\ud83d"})", false},
      {R"({"slug":"\ud83d\u0041"})", false},
      {R"({"token":"a\ud800b"})", false},
      {R"({"pad":"\udc00","slug":"s"})", false},
      {R"({"a":[[[{"b":[]}]]],"slug":[[[]]],"token":{}})", true},
      {"", false},
      {"   ", false},
      {"[1,2]", false},
      {"\"text\"", false},
      {"42", false},
      {"-", false},
      {"true", false},
      {"nul", false},
      {"{\"slug\":", false},
      {"{slug:1}", false},
      {R"({"slug":"s",})", false},
      {"{,}", false},
      {R"({"a" "b"})", false},
      {R"({"a":1 "b":2})", false},
      {R"({"a":[1,]})", false},
      {R"({"a":{"b":}})", false},
      {R"({"a":])", false},
      {R"({"a":[})", false},
      {R"({"a":1]})", false},
      {R"({"slug":01})", false},
      {R"({"slug":-})", false},
      {R"({"slug":1.})", false},
      {R"({"slug":1e})", false},
      {R"({"slug":1e+})", false},
      {R"({"slug":.5})", false},
      {R"({"slug":+1})", false},
      {R"({"slug":tru})", false},
      {R"({"slug":nulL})", false},
      {R"({"slug":"\ude00"})", false},
      {R"({"slug":"\u12g4"})", false},
      {R"({"slug":"\x"})", false},
      {"{\"slug\":\"\x01\"}", false},
      {"{\"slug\":\"\xC0\xAF\"}", false},
      {"{\"slug\":\"\xE0\x80\x80\"}", false},
      {"{\"slug\":\"\xED\xA0\x80\"}", false},
      {"{\"slug\":\"\xF4\x90\x80\x80\"}", false},
      {"{\"slug\":\"\xF5\x80\x80\x80\"}", false},
      {"{\"slug\":\"\xC3\"}", false},
      {"{\"slug\":\"\x80\"}", false},
      {"\xEF\xBB{}", false},
      {" \xEF\xBB\xBF{}", false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", false},
      {"{\0}"s, false},
      {"\0{}"s, false},
      {R"({"slug":"s")", false},
  };
  for (const auto& [body, read] : bodies) {
    SCOPED_TRACE(body);
    Result<FinalizeAnswer> whole = readFinalizeAnswer(body);
    // Ties the whole-body reading to the table first; otherwise the comparisons below would also
    // pass if both readings were wrong in the same way.
    EXPECT_EQ(whole.has_value(), read) << (whole ? "" : whole.error().message());
    // Pieces of one byte split every escape and multi-byte character, seven bytes cut at shifting
    // places, and the body's size plus one delivers everything in a single piece. An empty body
    // makes no take() call at all, so finish() must cope with having received nothing.
    for (size_t piece : {size_t{1}, size_t{7}, body.size() + 1}) {
      FinalizeAnswerStream stream;
      for (size_t at = 0; at < body.size(); at += piece) {
        if (!stream.take(std::string_view(body).substr(at, piece))) break;
      }
      Result<FinalizeAnswer> streamed = stream.finish();
      ASSERT_EQ(streamed.has_value(), whole.has_value())
          << "piece " << piece << ": " << (streamed ? whole.error() : streamed.error()).message();
      // A refused body has no values to compare. Its message is not compared here; the test of
      // long tokens does that.
      if (!whole) continue;
      EXPECT_EQ(streamed->slug, whole->slug) << "piece " << piece;
      EXPECT_EQ(streamed->token, whole->token) << "piece " << piece;
    }
  }
}

// Tokens longer than the pieces that bring them: the same answer, or the same
// error at the same byte, as the whole body read at once.
TEST(FinalizeAnswer, LongTokensStreamedInPiecesReadAsTheWholeBody) {
  const std::string x(300'000, 'x');
  // A number with a fraction is kept as written, so all 200,002 characters must come back, far
  // more than a double could reproduce.
  const std::string digits = "0." + std::string(200'000, '7');
  // The first two bodies are read. The other four are refused: a stray bracket after a long
  // string, a letter after a long number, and a body that ends within a string or straight after a
  // number. The checks after the loop rely on the places of the first two.
  const std::string bodies[] = {
      R"({"pad":")" + x + R"(","slug":"s","token":")" + x + R"("})",
      R"({"slug":)" + digits + R"(,"token":"t")" + std::string(100'000, ' ') + "}",
      R"({"pad":")" + x + R"("])",
      R"({"pad":)" + digits + "x}",
      R"({"slug":"s","pad":")" + x,
      R"({"slug":"s","token":)" + digits,
  };
  for (const std::string& body : bodies) {
    Result<FinalizeAnswer> whole = readFinalizeAnswer(body);
    for (size_t piece : {size_t{1000}, size_t{16384}}) {
      // Only the first 12 characters go into the trace, as the bodies run to hundreds of thousands
      // of bytes.
      SCOPED_TRACE(body.substr(0, 12) + "... in pieces of " + std::to_string(piece));
      FinalizeAnswerStream stream;
      for (size_t at = 0; at < body.size(); at += piece) {
        if (!stream.take(std::string_view(body).substr(at, piece))) break;
      }
      Result<FinalizeAnswer> streamed = stream.finish();
      ASSERT_EQ(streamed.has_value(), whole.has_value());
      if (whole) {
        EXPECT_EQ(streamed->slug, whole->slug);
        EXPECT_EQ(streamed->token, whole->token);
      } else {
        EXPECT_EQ(streamed.error().message(), whole.error().message());
      }
    }
  }
  // Compares with the source strings themselves, since the loop shows only that the two readings
  // agree with each other.
  EXPECT_EQ(readFinalizeAnswer(bodies[1])->slug, digits);
  EXPECT_EQ(readFinalizeAnswer(bodies[0])->token, x);
}

// The limit counts bytes of the body, and what matters is whether the first value ends within
// them, not how long the body is.
TEST(FinalizeAnswer, AStreamedAnswerEndsAtItsSizeLimit) {
  const std::string head = R"({"token":"t","pad":")";
  // The head is 20 bytes and the closing quote and brace are 2, so 78 letters bring the object to
  // exactly 100 bytes.
  const std::string fits = head + std::string(100 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), 100u);
  FinalizeAnswerStream whole(100);
  EXPECT_TRUE(whole.take(fits.substr(0, 50)));
  // This piece fills the remaining 50 bytes and runs over, so take() parses the first 100 bytes at
  // once and returns false. The object is complete within them, hence the answer is accepted
  // although the body went on.
  EXPECT_FALSE(whole.take(fits.substr(50) + "  and what follows is not read"));
  auto answer = whole.finish();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->token, "t");

  FinalizeAnswerStream endless(100);
  EXPECT_TRUE(endless.take(head));
  // Only 80 of these 200 letters fit after the head. The string is still open at byte 100, and an
  // unexpected end in a body that was cut is reported as an answer that is too large.
  EXPECT_FALSE(endless.take(std::string(200, 'x')));
  EXPECT_EQ(endless.finish().error().message(), "the answer is larger than 100 bytes");
  // A limit that is a whole number of MiB is worded in MiB, while the 100 above is worded in
  // bytes.
  FinalizeAnswerStream large(size_t{3} << 20);
  EXPECT_FALSE(large.take(head + std::string(size_t{3} << 20, 'x')));
  EXPECT_EQ(large.finish().error().message(), "the answer is larger than 3 MiB");

  // A broken answer within the limit says where it broke.
  FinalizeAnswerStream broken(100);
  // Within the limit take() only gathers, so it returns true even for this malformed text; the
  // error appears when finish() parses it.
  EXPECT_TRUE(broken.take(R"({"slug":"s"])"));
  EXPECT_EQ(broken.finish().error().message(),
            "parse error at byte 12: syntax error while parsing object - unexpected ']'; "
            "expected '}'");
}

// Of the answer only slug and token are kept, each up to 1 MiB: a longer text is
// refused once it has ended, the JSON text of another value as soon as it grows
// past the limit, whether or not the answer goes on.
TEST(FinalizeAnswer, AKeptValueEndsTheReadingAtItsLimit) {
  const std::string limit = "the value of \"slug\" or \"token\" is longer than 1 MiB";
  const size_t mib = size_t{1} << 20;
  // Exactly 1 MiB is still accepted, as only a size above the limit is refused; the next body is
  // one byte longer.
  auto fits = readFinalizeAnswer(R"({"slug":")" + std::string(mib, 'a') + R"(","token":"t"})");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->slug->size(), mib);
  auto tooLong = readFinalizeAnswer(R"({"token":")" + std::string(mib + 1, 'a') + R"("})");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), limit);

  // Each item adds two bytes, so the loop stops at 524,289 items, or 1,048,578 bytes. The array's
  // kept text, with its bracket and without the last comma, has the same length, so the last item
  // is the one that passes the limit.
  std::string items;
  while (items.size() <= mib) items += "1,";
  FinalizeAnswerStream container;
  // The body is well below the default 4 MiB, so nothing is parsed until finish(). The array is
  // never closed, yet the value limit must be reported rather than an unexpected end, because it
  // is passed first.
  container.take(R"({"slug":[)" + items);
  EXPECT_EQ(container.finish().error().message(), limit);
  // The same items under "pad" are not kept and so meet no value limit. The final 1 is needed
  // because JSON allows no comma before the closing bracket.
  auto dropped = readFinalizeAnswer(R"({"pad":[)" + items + R"(1],"slug":"s"})");
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(dropped->slug, "s");
}

}  // namespace
}  // namespace hoistr::service

/*
 * Pins down which argument texts the command line accepts and what each leaves behind. The integer
 * parser is checked by itself first; the option tests then take a set from makeOptions, parse one
 * argument vector and read back the values, the positionals and the outcome. Parsing writes its
 * results into the set, so each vector needs a fresh one.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <limits>

namespace hoistr::cli {
namespace {

// A leading zero alone selects base 8, so "010" is 8, and one underscore may directly follow a
// prefix, as in "0x_10" and "0_10". The lowest int64_t has a magnitude one above the highest, so
// the digits of "-0x8000000000000000" do not fit an int64_t before the sign is applied.
TEST(ParseInt64, AcceptsTheIntegerForms) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"8", 8},
      {"+8", 8},
      {"-8", -8},
      {"010", 8},
      {"0x10", 16},
      {"0X1f", 31},
      {"0b101", 5},
      {"0B1", 1},
      {"0o17", 15},
      {"0O17", 15},
      {"1_000", 1000},
      {"0x_10", 16},
      {"0_10", 8},
      {"-0x8000000000000000", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto got = parseInt64(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// "08" fails although "8" is accepted: the zero makes it octal, which has no digit 8.
TEST(ParseInt64, RejectsWhatIsNotAnInteger) {
  const char* bad[] = {"",    "+",    "-",   "abc",  "1.5",  "08",  "0x",  "0b2", "1__0",
                       "_1",  "1_",   "0x_", " 1",   "1 ",   "++1", "0xg", "12a", "0o8"};
  for (const char* text : bad) {
    // Starts as the opposite of the expected value, so the test fails if parseInt64 leaves it
    // unwritten.
    bool outOfRange = true;
    EXPECT_FALSE(parseInt64(text, &outOfRange).has_value()) << text;
    EXPECT_FALSE(outOfRange) << text;
  }
  for (const char* text : {"9223372036854775808", "-9223372036854775809", "0x10000000000000000"}) {
    bool outOfRange = false;
    EXPECT_FALSE(parseInt64(text, &outOfRange).has_value()) << text;
    EXPECT_TRUE(outOfRange) << text;
  }
}

// The hidden "url" has no letter and is passed in no vector that parses cleanly, so its default
// must survive each of those.
OptionSet makeOptions() {
  OptionSet o;
  o.addText("upload-id", 'u', "", "The Upload ID");
  o.addInt("workers", 'w', 4, "Number of parallel workers");
  o.addText("url", 0, "http://default", "The API URL", true);
  return o;
}

// In the short form "=" is dropped only when text follows it: "-u=ID" gives "ID", but "-u=" gives
// "=" and "-u==x" gives "=x". An option still lacking its value takes the next argument whatever
// it looks like, even "-w" or "--".
TEST(OptionSet, ParsesEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string id;
    int64_t workers;
    std::vector<std::string> positionals;
  } cases[] = {
      {{"p", "-u", "ID", "f"}, "ID", 4, {"p", "f"}},
      {{"p", "-uID", "f"}, "ID", 4, {"p", "f"}},
      {{"p", "-u=ID", "f"}, "ID", 4, {"p", "f"}},
      {{"p", "-u="}, "=", 4, {"p"}},
      {{"p", "-u==x"}, "=x", 4, {"p"}},
      {{"p", "--upload-id", "ID", "f"}, "ID", 4, {"p", "f"}},
      {{"p", "--upload-id=ID", "f"}, "ID", 4, {"p", "f"}},
      {{"p", "--upload-id="}, "", 4, {"p"}},
      {{"p", "f", "-u", "ID"}, "ID", 4, {"p", "f"}},
      {{"p", "-u", "A", "f", "-u", "B"}, "B", 4, {"p", "f"}},
      {{"p", "-u", "-w", "f"}, "-w", 4, {"p", "f"}},
      {{"p", "--upload-id", "--", "f"}, "--", 4, {"p", "f"}},
      {{"p", "-w", "010"}, "", 8, {"p"}},
      {{"p", "-w0x10"}, "", 16, {"p"}},
      {{"p", "--workers=-3"}, "", -3, {"p"}},
      {{"p", "", "-", "x"}, "", 4, {"p", "", "-", "x"}},
      {{"p", "--", "-h", "--upload-id=x"}, "", 4, {"p", "-h", "--upload-id=x"}},
  };
  for (const auto& c : cases) {
    OptionSet o = makeOptions();
    auto out = o.parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_FALSE(out.help) << where;
    EXPECT_FALSE(out.error.has_value()) << where << " " << out.error.value_or("");
    EXPECT_EQ(o.text("upload-id"), c.id) << where;
    EXPECT_EQ(o.integer("workers"), c.workers) << where;
    EXPECT_EQ(out.positionals, c.positionals) << where;
    EXPECT_EQ(o.text("url"), "http://default") << where;
  }
}

// The first deciding argument wins: "-h" before "--bogus" asks for help without an error, the
// reverse order gives the error. Names must match in full and in case, so "--upload" does not
// stand for "--upload-id".
TEST(OptionSet, HelpAndRejectionsEndTheParsing) {
  struct Case {
    std::vector<std::string> args;
    bool help;
    std::string error;
  } cases[] = {
      {{"p", "-h"}, true, ""},
      {{"p", "-hx"}, true, ""},
      {{"p", "--help"}, true, ""},
      {{"p", "--help=yes"}, true, ""},
      {{"p", "-h", "--bogus"}, true, ""},
      {{"p", "--bogus", "-h"}, false, "unknown flag: --bogus"},
      {{"p", "--Upload-id=x"}, false, "unknown flag: --Upload-id"},
      {{"p", "--upload"}, false, "unknown flag: --upload"},
      {{"p", "-x"}, false, "unknown shorthand flag: 'x' in -x"},
      {{"p", "---u"}, false, "bad flag syntax: ---u"},
      {{"p", "--=u"}, false, "bad flag syntax: --=u"},
      {{"p", "-u"}, false, "flag needs an argument: 'u' in -u"},
      {{"p", "--upload-id"}, false, "flag needs an argument: --upload-id"},
      {{"p", "-w", "abc"}, false,
       "invalid argument \"abc\" for \"-w, --workers\" flag: not an integer"},
      {{"p", "--workers=99999999999999999999"}, false,
       "invalid argument \"99999999999999999999\" for \"-w, --workers\" flag: value out of "
       "range"},
  };
  for (const auto& c : cases) {
    OptionSet o = makeOptions();
    auto out = o.parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(out.help, c.help) << where;
    EXPECT_EQ(out.error.value_or(""), c.error) << where;
  }
}

TEST(OptionSet, RejectedArgumentLeavesWhatCameBefore) {
  OptionSet o = makeOptions();
  auto out = o.parse({"p", "-u", "A", "f", "-w", "xyz", "g", "-u", "B"});
  EXPECT_TRUE(out.error.has_value());
  EXPECT_EQ(o.text("upload-id"), "A");
  // The rejected "xyz" leaves 0 here, not the default 4.
  EXPECT_EQ(o.integer("workers"), 0);
  EXPECT_EQ(out.positionals, (std::vector<std::string>{"p", "f"}));
}

// The longest left part, "--upload-id string", sets the usage column three spaces after it. A
// default is named only when it is neither 0 nor empty, hence "(default 4)" but nothing for
// "count".
TEST(OptionSet, ListingAlignsUsageAndHidesHiddenOptions) {
  OptionSet o = makeOptions();
  EXPECT_EQ(o.listing(),
            "  -u, --upload-id string   The Upload ID\n"
            "  -w, --workers int        Number of parallel workers (default 4)\n");
  OptionSet zero;
  zero.addInt("count", 'c', 0, "How many");
  zero.addText("name", 0, "", "A name");
  EXPECT_EQ(zero.listing(),
            "  -c, --count int     How many\n"
            "      --name string   A name\n");
}

}  // namespace
}  // namespace hoistr::cli

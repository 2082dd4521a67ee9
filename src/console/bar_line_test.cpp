/*
 * Checks whole bar lines character by character, then the pieces they are made of: counters,
 * percent, byte amounts, width and glyph sets. The style helpers give the two layouts in use here,
 * a part bar with a prefix and a whole-file bar with counters. Tests of a single text compose at
 * width 0, where neither cells nor padding appear and the text stands alone.
 */
#include "console/bar_line.h"

#include <gtest/gtest.h>

#include <string>

#include "console/columns.h"

namespace hoistr::console {
namespace {

std::string n(int count, const char* glyph) {
  std::string out;
  for (int i = 0; i < count; ++i) out += glyph;
  return out;
}

// The part bar as a part task leaves it: counters off.
BarStyle partStyle(std::string prefix, const char* glyphs = "[~>-]") {
  BarStyle s;
  s.prefix = std::move(prefix);
  s.showPercent = true;
  s.byteUnits = true;
  s.maxWidth = 80;
  // Dereferenced without a check, so a caller must pass exactly five valid characters.
  s.glyphs = *parseGlyphs(glyphs);
  return s;
}

// The empty-file cases pass false, since a total of 0 has no percentage to show.
BarStyle wholeFileStyle(bool percent = true) {
  BarStyle s = partStyle("");
  s.showCounters = true;
  s.showPercent = percent;
  return s;
}

// 50 MiB, divisible by 4, so 13107200 is exactly a quarter.
constexpr int64_t kPart = 52428800;

// The repeat counts follow from the room. At width 80, "Part 3   " takes 9 columns, the percent
// text 8 and the two end glyphs 2, which leaves 61. For the empty file, " 0 B / ? " takes 9 and
// there is no percent, which leaves 69: 68 empty glyphs and the walking one. At 68 bytes the
// counter is a column longer, the room is 68, and the glyph is back at the right end.
TEST(BarLine, ComposesEachLayoutByTheTable) {
  struct Case {
    const char* name;
    BarStyle style;
    int64_t count, total;
    int width;
    std::string want;
  } cases[] = {
      // The worked layouts at W = 80: each line exactly 80 columns, no space fill.
      {"quarter", partStyle("Part 3   "), 13107200, kPart, 80,
       "Part 3   [" + n(15, "~") + ">" + n(45, "-") + "]  25.00%"},
      {"skipped", partStyle("Part 3   [SKIPPED] ", "[x>.]"), 0, kPart, 80,
       "Part 3   [SKIPPED] [" + n(51, ".") + "]   0.00%"},
      {"failed", partStyle("Part 3   [ERROR] "), 0, kPart, 80,
       "Part 3   [ERROR] [" + n(53, "-") + "]   0.00%"},
      {"full", partStyle("Part 3   "), kPart, kPart, 80, "Part 3   [" + n(61, "~") + "] 100.00%"},
      {"whole file", wholeFileStyle(), 500000000, 1000000000, 80,
       " 476.84 MiB / 953.67 MiB [" + n(22, "~") + ">" + n(22, "-") + "]  50.00%"},
      {"empty file", wholeFileStyle(false), 0, 0, 80, " 0 B / ? [" + n(68, "-") + "~]"},

      // Rounding up and the head glyph.
      {"one byte short", partStyle("Part 3   "), kPart - 1, kPart, 80,
       "Part 3   [" + n(61, "~") + "] 100.00%"},
      {"one byte", partStyle("Part 3   "), 1, kPart, 80, "Part 3   [>" + n(60, "-") + "]   0.00%"},
      {"above the total", partStyle("Part 3   "), kPart + kPart / 4, kPart, 80,
       "Part 3   [" + n(61, "~") + "] 125.00%"},
      {"five-digit part", partStyle("Part 12345"), 13107200, kPart, 80,
       "Part 12345[" + n(14, "~") + ">" + n(45, "-") + "]  25.00%"},

      // The empty file's walking glyph, and a line short of W filled with spaces.
      {"empty file counted", wholeFileStyle(false), 5, 0, 80,
       " 5 B / ? [" + n(63, "-") + "~" + n(4, "-") + "] "},
      {"empty file, one lap", wholeFileStyle(false), 68, 0, 80, " 68 B / ? [" + n(67, "-") + "~]"},

      // Every layout at W = 60.
      {"quarter at 60", partStyle("Part 3   "), 13107200, kPart, 60,
       "Part 3   [" + n(10, "~") + ">" + n(30, "-") + "]  25.00%"},
      {"whole file at 60", wholeFileStyle(), 500000000, 1000000000, 60,
       " 476.84 MiB / 953.67 MiB [" + n(12, "~") + ">" + n(12, "-") + "]  50.00%"},
      {"empty file at 60", wholeFileStyle(false), 0, 0, 60, " 0 B / ? [" + n(48, "-") + "~]"},

      // No terminal (W = 0), and a terminal narrower than the texts: no bar text,
      // no fill, nothing cut.
      {"part, no terminal", partStyle("Part 3   "), 13107200, kPart, 0, "Part 3     25.00%"},
      {"whole file, no terminal", wholeFileStyle(), 500000000, 1000000000, 0,
       " 476.84 MiB / 953.67 MiB   50.00%"},
      {"empty file, no terminal", wholeFileStyle(false), 0, 0, 0, " 0 B / ? "},
      {"narrow", wholeFileStyle(), 500000000, 1000000000, 20, " 476.84 MiB / 953.67 MiB   50.00%"},
      {"room of one", partStyle("Part 3   "), 0, kPart, 20, "Part 3   [-]   0.00%"},
  };
  for (const auto& c : cases) {
    std::string line = composeBarLine(c.style, c.count, c.total, c.width);
    EXPECT_EQ(line, c.want) << c.name;
    // Lines wider than the width are not cut, so only those that fit must have exactly that many
    // columns. The byte length can stand for columns here because the expected texts are plain
    // ASCII.
    if (c.width > 0 && c.want.size() <= static_cast<size_t>(c.width)) {
      EXPECT_EQ(textColumns(line), c.width) << c.name;
    }
  }
}

// Both texts keep their trailing space, which separates the counters from the bar when there is
// one.
TEST(BarLine, CountersWithoutByteUnitsAreWholeNumbers) {
  BarStyle s;
  s.showCounters = true;
  EXPECT_EQ(composeBarLine(s, 5, 10, 0), " 5 / 10 ");
  EXPECT_EQ(composeBarLine(s, 5, 0, 0), " 5 / ? ");
}

// The number is padded to six characters, so values up to 999.90 keep the text at eight columns;
// 123450.00 widens it instead of being cut. One byte short of the part rounds to 100.00.
TEST(BarLine, PercentText) {
  BarStyle s;
  s.showPercent = true;
  struct Case {
    int64_t count, total;
    std::string want;
  } cases[] = {
      {0, kPart, "   0.00%"},     {kPart, kPart, " 100.00%"}, {kPart - 1, kPart, " 100.00%"},
      {1, 3, "  33.33%"},         {2, 3, "  66.67%"},         {9999, 1000, " 999.90%"},
      {12345, 10, " 123450.00%"},
  };
  for (const auto& c : cases) EXPECT_EQ(composeBarLine(s, c.count, c.total, 0), c.want);
}

// Each unit is tried at its first value and one byte below it. There is no unit above TiB, so 5 <<
// 50 bytes, 5 times 1024 TiB, stays 5120.00 TiB.
TEST(BarLine, ByteAmountsAtTheThresholds) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048575, "1024.00 KiB"},
      {1048576, "1.00 MiB"},
      {52428800, "50.00 MiB"},
      {1073741823, "1024.00 MiB"},
      {1073741824, "1.00 GiB"},
      {1099511627775, "1024.00 GiB"},
      {1099511627776, "1.00 TiB"},
      {int64_t{5} << 50, "5120.00 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(byteAmount(c.n), c.want) << c.n;
}

// One column is always left free: 81 columns are needed to reach the maximum of 80, while 80 give
// 79. A single column, zero columns and no terminal all end at 0, and a maximum of 0 sets no
// limit.
TEST(BarLine, WidthFromTheTerminal) {
  struct Case {
    int maxWidth;
    std::optional<int> columns;
    int want;
  } cases[] = {
      {80, 81, 80}, {80, 200, 80}, {80, 61, 60},  {80, 80, 79},         {80, std::nullopt, 0},
      {80, 0, 0},   {80, 1, 0},    {0, 200, 199}, {0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(barLineWidth(c.maxWidth, c.columns), c.want)
        << c.maxWidth << " " << c.columns.value_or(-1);
  }
}

// Characters are counted, not bytes: the block set is 13 bytes long, four glyphs of three bytes
// and a space. The last bad text has five bytes, but 0xff never occurs in valid UTF-8, so only
// four characters are read.
TEST(BarLine, GlyphSetsAreFiveCharacters) {
  Result<Glyphs> skipped = parseGlyphs("[x>.]");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->start(), "[");
  EXPECT_EQ(skipped->fill(), "x");
  EXPECT_EQ(skipped->head(), ">");
  EXPECT_EQ(skipped->empty(), ".");
  EXPECT_EQ(skipped->end(), "]");

  Result<Glyphs> blocks = parseGlyphs("\xe2\x96\x95\xe2\x96\x88\xe2\x96\x8c \xe2\x96\x8f");
  ASSERT_TRUE(blocks);
  EXPECT_EQ(blocks->fill(), "\xe2\x96\x88");
  EXPECT_EQ(blocks->empty(), " ");

  for (const char* bad : {"", "[~>-", "[~>-]]", "[~>-\xff"}) {
    EXPECT_FALSE(parseGlyphs(bad)) << bad;
  }
}

}  // namespace
}  // namespace hoistr::console

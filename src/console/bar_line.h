// The composition of one bar line: what the line shows (BarStyle), the byte
// amounts of its counter text and the width it is composed for. Pure functions
// and plain values, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace hoistr::console {

// The five glyphs of a bar, in the order start, fill, head, empty, end.
struct Glyphs {
  std::array<std::string, 5> glyph{"[", "=", ">", "-", "]"};
  const std::string& start() const { return glyph[0]; }
  const std::string& fill() const { return glyph[1]; }
  const std::string& head() const { return glyph[2]; }
  const std::string& empty() const { return glyph[3]; }
  const std::string& end() const { return glyph[4]; }
};

// Glyphs from a text of exactly five UTF-8 characters, one per role: "[~>-]".
// An error for any other length.
Result<Glyphs> parseGlyphs(std::string_view text);

struct BarStyle {
  std::string prefix;
  bool showPercent = false;
  bool showCounters = false;
  bool byteUnits = false;  // counts as "1.00 KiB" rather than "1024"
  int maxWidth = 0;        // 0: no maximum
  Glyphs glyphs;
};

// n bytes as the counter text writes them: "1023 B", "1.00 KiB" ... "1.00 TiB".
std::string byteAmount(int64_t n);

// The width W of a bar line: the terminal's columns minus 1, or 0 when standard
// output is no terminal (no columns); lowered to maxWidth when that is set and smaller.
int barLineWidth(int maxWidth, std::optional<int> columns);

// The bar line for count of total at width W: prefix, counter text, bar text and
// percent text, followed by spaces up to W columns. A line wider than W is not cut.
std::string composeBarLine(const BarStyle& style, int64_t count, int64_t total, int width);

}  // namespace hoistr::console

/*
 * Builds the text of one bar line from a style, a count, a total and a width in columns.
 * composeBarLine first makes the percent and counter texts, gives the columns they leave over to
 * the cells, and pads the result with spaces. The cells show a growing fill when the total is
 * above 0 and a single walking glyph otherwise. No state is kept between calls.
 */
#include "console/bar_line.h"

#include <utf8proc.h>

#include <cmath>

#include "console/columns.h"
#include "platform/strings.h"

namespace hoistr::console {
namespace {

std::string repeat(const std::string& glyph, int64_t n) {
  std::string out;
  for (int64_t i = 0; i < n; ++i) out += glyph;
  return out;
}

std::string amount(const BarStyle& style, int64_t n) {
  return style.byteUnits ? byteAmount(n) : format("%lld", static_cast<long long>(n));
}

// The bar text for R cells with a known total: F cells filled, rounded up so that
// the first byte already shows, and a head glyph at the front of the fill until
// the bar is full.
std::string progressCells(const Glyphs& g, int64_t count, int64_t total, int room) {
  // With room 61, a quarter of the total gives 15.25, rounded up to 16: 15 fill glyphs, the head
  // and 45 empty ones. One byte short of 50 MiB already rounds up to 61, so the bar looks full.
  double filled = std::ceil(static_cast<double>(count) / static_cast<double>(total) * room);
  // The comparison is made on the double, before the cast, so a count far above the total cannot
  // overflow the integer; it just fills the bar.
  int64_t f = filled >= room ? room : static_cast<int64_t>(filled);
  if (f < 0) f = 0;
  int64_t e = room - f;
  std::string out = g.start();
  if (e == 0) {
    out += repeat(g.fill(), f);
  } else if (f > 0) {
    out += repeat(g.fill(), f - 1) + g.head();
  }
  out += repeat(g.empty(), e);
  out += g.end();
  return out;
}

// The bar text with no total (an empty file): one fill glyph that walks from the
// right end leftwards as bytes are counted.
std::string unknownCells(const Glyphs& g, int64_t count, int room) {
  // The double remainder keeps the offset in 0 to room - 1 even for a negative count, so p runs
  // from room down to 1 and starts again at room after each lap.
  int64_t p = room - ((count % room) + room) % room;
  std::string out = g.start();
  if (p - 1 > 0) out += repeat(g.empty(), p - 1);
  out += g.fill();
  if (room - p - 1 > 0) out += repeat(g.empty(), room - p - 1);
  out += g.end();
  return out;
}

}  // namespace

Result<Glyphs> parseGlyphs(std::string_view text) {
  Glyphs g;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  size_t i = 0;
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Ends on invalid UTF-8 or on a sixth character, before the array is indexed past its end.
    // Both leave bytes over, which the check after the loop turns into the error; a text that is
    // too short is caught there by i.
    if (n <= 0 || cp < 0 || i == g.glyph.size()) break;
    g.glyph[i++].assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    p += n;
    left -= n;
  }
  if (left != 0 || i != g.glyph.size()) {
    return fail(errorf("A glyph set is five characters, not %s", std::string(text).c_str()));
  }
  return g;
}

std::string byteAmount(int64_t n) {
  constexpr double kKiB = 1024.0;
  constexpr double kMiB = kKiB * 1024;
  constexpr double kGiB = kMiB * 1024;
  constexpr double kTiB = kGiB * 1024;
  const double d = static_cast<double>(n);
  // The unit is chosen before rounding, so 1048575 is still below 1 MiB and comes out as "1024.00
  // KiB".
  if (d >= kTiB) return format("%.02f TiB", d / kTiB);
  if (d >= kGiB) return format("%.02f GiB", d / kGiB);
  if (d >= kMiB) return format("%.02f MiB", d / kMiB);
  if (d >= kKiB) return format("%.02f KiB", d / kKiB);
  return format("%lld B", static_cast<long long>(n));
}

int barLineWidth(int maxWidth, std::optional<int> columns) {
  int usable = columns && *columns > 0 ? *columns - 1 : 0;
  return maxWidth != 0 && maxWidth < usable ? maxWidth : usable;
}

std::string composeBarLine(const BarStyle& style, int64_t count, int64_t total, int width) {
  std::string percent;
  if (style.showPercent) {
    percent = format(" %6.02f%%", static_cast<double>(count) / (static_cast<double>(total) / 100));
  }
  std::string counters;
  if (style.showCounters) {
    counters = total > 0 ? " " + amount(style, count) + " / " + amount(style, total) + " "
                         : " " + amount(style, count) + " / ? ";
  }
  // The 2 stands for the start and end glyphs; each glyph is counted as one column. When nothing
  // is left, the whole bar is dropped, its end glyphs included.
  int room = width - textColumns(style.prefix) - textColumns(counters) - textColumns(percent) - 2;
  std::string cells;
  if (room > 0) {
    cells = total > 0 ? progressCells(style.glyphs, count, total, room)
                      : unknownCells(style.glyphs, count, room);
  }
  std::string line = style.prefix + counters + cells + percent;
  int columns = textColumns(line);
  // Without the check, a line wider than the width would turn a negative difference into a huge
  // size_t.
  if (columns < width) line.append(static_cast<size_t>(width - columns), ' ');
  return line;
}

}  // namespace hoistr::console

#include "console/columns.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>

#include "platform/environment.h"
#include "platform/terminal.h"

namespace hoistr::console {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "console/east_asian_width.inc"

constexpr bool sortedAndJoined(const CodePointRange* begin, const CodePointRange* end) {
  for (const auto* r = begin; r != end; ++r) {
    if (r->first > r->last) return false;
    if (r != begin && r->first <= (r - 1)->last + 1) return false;
  }
  return true;
}
static_assert(sortedAndJoined(std::begin(kEastAsianAmbiguous), std::end(kEastAsianAmbiguous)),
              "the binary search needs sorted, disjoint and joined ranges");

bool eastAsianAmbiguous(utf8proc_int32_t cp) {
  const auto c = static_cast<char32_t>(cp);
  // The first range that ends at or after c; c is in it when it starts at or before c.
  const auto* r = std::lower_bound(std::begin(kEastAsianAmbiguous), std::end(kEastAsianAmbiguous), c,
                                   [](const CodePointRange& range, char32_t v) { return range.last < v; });
  return r != std::end(kEastAsianAmbiguous) && r->first <= c;
}

int charColumns(utf8proc_int32_t cp, bool eastAsian) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
      return 0;
    case UTF8PROC_CATEGORY_CO:
      if (eastAsian) return 2;
      break;
    default:
      if (eastAsian && eastAsianAmbiguous(cp)) return 2;
      break;
  }
  return utf8proc_charwidth(cp) >= 2 ? 2 : 1;
}

// Columns counted for the characters of colour escapes such as ESC[1;32m, which
// take no room on the screen. Digits and "[" count one column each; ESC none.
int escapeRunColumns(std::string_view text) {
  int columns = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') continue;
    size_t j = i + 1;
    while (j < text.size() && (text[j] == '[' || (text[j] >= '0' && text[j] <= '9'))) ++j;
    if (j > i + 1 && j < text.size() && text[j] == 'm') {
      columns += static_cast<int>(j - i);  // the "[" and digits, and the "m"
      i = j;
    }
  }
  return columns;
}

}  // namespace

int textColumns(std::string_view text, bool eastAsian) {
  int columns = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || cp < 0) {
      columns += 1;
      n = 1;
    } else {
      columns += charColumns(cp, eastAsian);
    }
    p += n;
    left -= n;
  }
  return columns - escapeRunColumns(text);
}

int textColumns(std::string_view text) { return textColumns(text, eastAsianMode()); }

bool eastAsianModeFrom(std::optional<std::string> variable, unsigned codePage) {
  if (variable && !variable->empty()) return *variable == "1";
  switch (codePage) {
    case 932:    // Japanese (Shift JIS)
    case 936:    // Simplified Chinese (GBK)
    case 949:    // Korean
    case 950:    // Traditional Chinese (Big5)
    case 51932:  // Japanese (EUC)
      return true;
    default:
      return false;
  }
}

bool eastAsianMode() {
  static const bool mode = eastAsianModeFrom(platform::environmentVariable("RUNEWIDTH_EASTASIAN"),
                                             platform::consoleOutputCodePage());
  return mode;
}

}  // namespace hoistr::console

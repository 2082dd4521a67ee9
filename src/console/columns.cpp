#include "console/columns.h"

#include <utf8proc.h>

namespace hoistr::console {
namespace {

int charColumns(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
      return 0;
    default:
      return utf8proc_charwidth(cp) >= 2 ? 2 : 1;
  }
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

int textColumns(std::string_view text) {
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
      columns += charColumns(cp);
    }
    p += n;
    left -= n;
  }
  return columns - escapeRunColumns(text);
}

}  // namespace hoistr::console

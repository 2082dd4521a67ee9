#include "platform/quote.h"

#include <utf8proc.h>

#include <utility>

#include "platform/strings.h"

namespace hoistr {

namespace {

// Letters, marks, numbers, punctuation and symbols print; so does the ASCII space.
// Other separators, controls, formats, private use and unassigned code points do not.
bool isPrintable(utf8proc_int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// Appends the text with what does not print escaped; `quoted`: inside double
// quotes, so a double quote and a backslash are escaped too.
void escapeInto(std::string& out, std::string_view text, bool quoted) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += quoted ? "\\\"" : "\"";
          break;
        case '\\':
          out += quoted ? "\\\\" : "\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += format("\\x%02x", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || cp < 0) {
      out += format("\\x%02x", c);
      ++p;
      --left;
      continue;
    }
    if (isPrintable(cp)) {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    } else if (cp < 0x10000) {
      out += format("\\u%04x", static_cast<unsigned>(cp));
    } else {
      out += format("\\U%08x", static_cast<unsigned>(cp));
    }
    p += n;
    left -= n;
  }
}

// The text up to kShownLimit bytes, ending before a character that would not fit
// whole (a byte that is no UTF-8 counts as a character of its own), and the
// mark for the bytes left out; no mark for a text within the limit.
std::pair<std::string_view, std::string> cut(std::string_view text) {
  if (text.size() <= kShownLimit) return {text, ""};
  size_t end = kShownLimit;
  // Back to the start of the character that the limit falls in, at most three
  // continuation bytes back.
  for (size_t back = 0;
       back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) {
    --end;
  }
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = kShownLimit;
  return {text.substr(0, end), format(" [cut: %zu more bytes]", text.size() - end)};
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  escapeInto(out, text, true);
  out += '"';
  return out;
}

std::string shownText(std::string_view text) {
  auto [kept, mark] = cut(text);
  std::string out;
  out.reserve(kept.size() + mark.size());
  escapeInto(out, kept, false);
  return out + mark;
}

std::string quoteShown(std::string_view text) {
  auto [kept, mark] = cut(text);
  return quote(kept) + mark;
}

}  // namespace hoistr

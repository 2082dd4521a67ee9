// What the fuzz targets share: a property check that stops the run with a
// message libFuzzer keeps beside the input, and small independent readers of
// UTF-8 used as references. One fuzz run is one thread.
#pragma once

#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace hoistr::fuzz {

// Ends the run as a crash when a property does not hold.
inline void check(bool holds, const char* property, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", property);
  if (!detail.empty()) {
    std::fprintf(stderr, "  with: ");
    for (unsigned char c : detail) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

// The first `count` pieces of the input between its NUL bytes; pieces missing at
// the end are empty. One input then feeds several fields.
inline std::vector<std::string> splitAtNul(std::string_view input, size_t count) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (pieces.size() < count) {
    size_t nul = input.find('\0', start);
    pieces.emplace_back(input.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  pieces.resize(count);
  return pieces;
}

// The code point at the start of s and the length of its UTF-8 form, or a
// length of 0 when s does not start with a valid sequence (utf8proc's reading:
// no overlong forms, surrogates or code points past U+10FFFF).
struct CodePoint {
  int32_t value;
  size_t length;
};
inline CodePoint firstCodePoint(std::string_view s) {
  utf8proc_int32_t cp = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                        static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0 || cp < 0) return {-1, 0};
  return {cp, static_cast<size_t>(n)};
}

inline bool isValidUtf8(std::string_view s) {
  while (!s.empty()) {
    CodePoint cp = firstCodePoint(s);
    if (cp.length == 0) return false;
    s.remove_prefix(cp.length);
  }
  return true;
}

// The text with each byte that does not start a valid sequence replaced by U+FFFD.
inline std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    CodePoint cp = firstCodePoint(s);
    if (cp.length == 0) {
      out += "\xef\xbf\xbd";
      s.remove_prefix(1);
    } else {
      out += s.substr(0, cp.length);
      s.remove_prefix(cp.length);
    }
  }
  return out;
}

inline std::string toUtf8(int32_t cp) {
  utf8proc_uint8_t buffer[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buffer);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

}  // namespace hoistr::fuzz

// Fuzz target: the %q quoting of texts in messages. The input is any text. The
// quoted form is framed by quotes, has no raw control character, is valid UTF-8,
// and an independent reader of its escapes gives back the input byte for byte.
#include <cstdint>
#include <optional>
#include <string>

#include "check.h"
#include "platform/quote.h"

namespace {

using hoistr::fuzz::check;
using hoistr::fuzz::firstCodePoint;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint32_t> hexNumber(std::string_view digits) {
  uint32_t value = 0;
  for (char c : digits) {
    int v = hexValue(c);
    if (v < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(v);
  }
  return value;
}

// The text a quoted form stands for; empty when the form holds a raw quote or
// control character, a broken escape or bytes that are not valid UTF-8.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == '"' || c < 0x20 || c == 0x7f) return std::nullopt;
    if (c >= 0x80) {
      auto cp = firstCodePoint(s);
      if (cp.length == 0 || utf8proc_category(cp.value) == UTF8PROC_CATEGORY_CC) {
        return std::nullopt;
      }
      out += s.substr(0, cp.length);
      s.remove_prefix(cp.length);
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      s.remove_prefix(1);
      continue;
    }
    if (s.size() < 2) return std::nullopt;
    char kind = s[1];
    s.remove_prefix(2);
    static constexpr std::string_view kSimple = "abfnrtv\\\"", kBytes = "\a\b\f\n\r\t\v\\\"";
    if (size_t k = kSimple.find(kind); k != std::string_view::npos) {
      out += kBytes[k];
      continue;
    }
    size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0 || s.size() < digits) return std::nullopt;
    auto value = hexNumber(s.substr(0, digits));
    s.remove_prefix(digits);
    if (!value) return std::nullopt;
    if (kind == 'x') {
      out += static_cast<char>(*value);
    } else {
      if (*value > 0x10ffff || (*value >= 0xd800 && *value <= 0xdfff)) return std::nullopt;
      out += hoistr::fuzz::toUtf8(static_cast<int32_t>(*value));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string quoted = hoistr::quote(input);
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
        "the quoted form starts and ends with a quote", quoted);
  for (unsigned char c : quoted) {
    check(c >= 0x20 && c != 0x7f, "the quoted form has no raw control byte", quoted);
  }
  check(hoistr::fuzz::isValidUtf8(quoted), "the quoted form is valid UTF-8", quoted);
  auto back = unquote(quoted);
  check(back.has_value(), "the quoted form has only printing characters and whole escapes", quoted);
  check(*back == input, "the quoted form reads back as the input", quoted);
  return 0;
}

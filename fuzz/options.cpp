// Fuzz target: the command-line option parser and the integer forms it reads.
// The input is an argument vector with NUL bytes between the arguments. Every
// argument goes through parseInt64, checked against a decimal reader of our own
// and against strtoll for the forms strtoll knows; the first 8 bytes, as a
// number, are written in every form and read back; the whole vector goes
// through the program's option set.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "cli/options.h"

namespace {

using hoistr::cli::parseInt64;
using hoistr::fuzz::check;

struct Reading {
  bool valid = false;
  bool outOfRange = false;
  int64_t value = 0;
};

Reading parsed(std::string_view text) {
  Reading r;
  std::optional<int64_t> v = parseInt64(text, &r.outOfRange);
  r.valid = v.has_value();
  r.value = v.value_or(0);
  return r;
}

bool same(const Reading& a, const Reading& b) {
  return a.valid == b.valid && a.outOfRange == b.outOfRange && a.value == b.value;
}

// [+-]?(0|[1-9][0-9]*), read with 128-bit arithmetic; empty for any other text.
std::optional<Reading> decimalReference(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || (digits[0] == '0' && digits.size() > 1)) return std::nullopt;
  __int128 magnitude = 0;
  const __int128 cap = static_cast<__int128>(1) << 64;  // well past either limit
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (magnitude < cap) magnitude = magnitude * 10 + (c - '0');
  }
  __int128 value = negative ? -magnitude : magnitude;
  Reading r;
  if (value > INT64_MAX || value < INT64_MIN) {
    r.outOfRange = true;
  } else {
    r.valid = true;
    r.value = static_cast<int64_t>(value);
  }
  return r;
}

char lower(char c) {
  return static_cast<char>(c | 0x20);
}

// strtoll with base 0, for the texts whose form it reads the same way: no "_",
// no "0b" or "0o" prefix, no white space or NUL, which it skips or stops at.
std::optional<Reading> strtollReference(const std::string& text) {
  if (text.empty() || text.find_first_of(std::string("_ \t\n\v\f\r\0", 9)) != std::string::npos) {
    return std::nullopt;
  }
  std::string_view s = text;
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o')) {
    return std::nullopt;
  }
  Reading r;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (end != text.c_str() + text.size()) return r;
  if (errno == ERANGE) {
    r.outOfRange = true;
  } else {
    r.valid = true;
    r.value = v;
  }
  return r;
}

void checkIntegerText(const std::string& text) {
  Reading got = parsed(text);
  check(!(got.valid && got.outOfRange), "a number is not also out of range", text);
  if (auto want = decimalReference(text)) {
    check(same(got, *want), "parseInt64 agrees with the decimal reference", text);
  }
  if (auto want = strtollReference(text)) {
    check(same(got, *want), "parseInt64 agrees with strtoll", text);
  }
  if (got.valid && text.find('_') != std::string::npos) {
    check(text.find("__") == std::string::npos && text.back() != '_',
          "underscores stand single, between digits", text);
    std::string plain;
    for (char c : text)
      if (c != '_') plain += c;
    check(same(parsed(plain), got), "underscores do not change the value", text);
  }
}

std::string digitsIn(uint64_t magnitude, unsigned base, bool upper, size_t group) {
  const char* letters = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string reversed;
  size_t count = 0;
  do {
    if (group && count && count % group == 0) reversed += '_';
    reversed += letters[magnitude % base];
    magnitude /= base;
    ++count;
  } while (magnitude);
  return std::string(reversed.rbegin(), reversed.rend());
}

// Every form of one number reads back as that number.
void checkForms(int64_t v, uint8_t style) {
  bool negative = v < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  bool upper = style & 1;
  size_t group = (style >> 1) & 3;  // 0: no underscores
  std::string sign = negative ? "-" : (style & 8 ? "+" : "");
  const std::string forms[] = {
      sign + digitsIn(magnitude, 10, upper, group),
      sign + (upper ? "0X" : "0x") + digitsIn(magnitude, 16, upper, group),
      sign + (upper ? "0B" : "0b") + digitsIn(magnitude, 2, upper, group),
      sign + (upper ? "0O" : "0o") + digitsIn(magnitude, 8, upper, group),
      sign + "0" + digitsIn(magnitude, 8, upper, group),
  };
  for (const std::string& form : forms) {
    Reading got = parsed(form);
    check(got.valid && !got.outOfRange && got.value == v, "a number's written form reads back",
          form);
  }
}

hoistr::cli::OptionSet programOptions() {
  hoistr::cli::OptionSet options;
  options.addText("upload-id", 'u', "", "The Upload ID");
  options.addInt("workers", 'w', 2, "Number of parallel workers");
  options.addText("url", 0, "http://127.0.0.1:8780", "The API URL", /*hidden=*/true);
  return options;
}

// The positionals are arguments of the vector, in its order.
bool isSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  size_t i = 0;
  for (const std::string& arg : whole)
    if (i < part.size() && part[i] == arg) ++i;
  return i == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> args;
  size_t start = 0;
  while (true) {
    size_t nul = input.find('\0', start);
    args.push_back(input.substr(start, nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  for (const std::string& arg : args) checkIntegerText(arg);

  if (size >= 9) {
    int64_t v;
    std::memcpy(&v, data, sizeof v);
    checkForms(v, data[8]);
  }

  hoistr::cli::OptionSet options = programOptions();
  hoistr::cli::OptionSet::Outcome outcome = options.parse(args);
  check(isSubsequence(outcome.positionals, args), "positionals come from the arguments");
  check(!outcome.error || !outcome.error->empty(), "an error has a message");
  check(!(outcome.error && outcome.help), "an error is not also a help request");

  hoistr::cli::OptionSet again = programOptions();
  hoistr::cli::OptionSet::Outcome second = again.parse(args);
  check(second.positionals == outcome.positionals && second.help == outcome.help &&
            second.error == outcome.error && again.text("upload-id") == options.text("upload-id") &&
            again.integer("workers") == options.integer("workers") &&
            again.text("url") == options.text("url"),
        "parsing is repeatable");
  return 0;
}

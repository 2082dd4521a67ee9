#include "cli/options.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/quote.h"

namespace hoistr::cli {
namespace {

char lower(char c) {
  return static_cast<char>(c | 0x20);
}

// Underscores only ever separate digits, or follow a base prefix.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::optional<int64_t> parseInt64(std::string_view text, bool* outOfRange) {
  if (outOfRange) *outOfRange = false;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  bool overflow = false;
  bool underscores = false;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    if (overflow) continue;
    if (value > (limit - digit) / base) {
      overflow = true;
      continue;
    }
    value = value * base + digit;
  }
  if (underscores && !underscoresOK(text)) return std::nullopt;
  if (overflow) {
    if (outOfRange) *outOfRange = true;
    return std::nullopt;
  }
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

void OptionSet::addText(std::string longName, char shortName, std::string defaultValue,
                        std::string usage, bool hidden) {
  options_.push_back({std::move(longName), shortName, false, std::move(usage), hidden, defaultValue,
                      0, defaultValue, 0});
}

void OptionSet::addInt(std::string longName, char shortName, int64_t defaultValue,
                       std::string usage, bool hidden) {
  options_.push_back({std::move(longName), shortName, true, std::move(usage), hidden, "",
                      defaultValue, "", defaultValue});
}

OptionSet::Option* OptionSet::find(std::string_view longName) {
  for (auto& o : options_)
    if (o.longName == longName) return &o;
  return nullptr;
}

OptionSet::Option* OptionSet::find(char shortName) {
  for (auto& o : options_)
    if (o.shortName != 0 && o.shortName == shortName) return &o;
  return nullptr;
}

const OptionSet::Option& OptionSet::get(std::string_view longName) const {
  for (const auto& o : options_)
    if (o.longName == longName) return o;
  std::abort();  // asking for an option that was never defined is a programming error
}

const std::string& OptionSet::text(std::string_view longName) const {
  return get(longName).text;
}

int64_t OptionSet::integer(std::string_view longName) const {
  return get(longName).integer;
}

std::string OptionSet::displayName(const Option& option) {
  if (option.shortName == 0) return "--" + option.longName;
  return std::string("-") + option.shortName + ", --" + option.longName;
}

std::optional<std::string> OptionSet::set(Option& option, const std::string& value) {
  if (!option.isInt) {
    option.text = value;
    return std::nullopt;
  }
  bool outOfRange = false;
  auto parsed = parseInt64(value, &outOfRange);
  if (!parsed) {
    // A failed conversion still leaves the value it gave, as the rejected
    // argument's only trace.
    option.integer = outOfRange ? (value.starts_with('-') ? std::numeric_limits<int64_t>::min()
                                                          : std::numeric_limits<int64_t>::max())
                                : 0;
    return "invalid argument " + quote(value) + " for \"" + displayName(option) +
           "\" flag: " + (outOfRange ? "value out of range" : "not an integer");
  }
  option.integer = *parsed;
  return std::nullopt;
}

OptionSet::Outcome OptionSet::parse(const std::vector<std::string>& args) {
  Outcome out;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.empty() || arg == "-" || arg[0] != '-') {
      out.positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    bool hasNext = i + 1 < args.size();
    if (arg[1] == '-') {
      std::string_view rest = std::string_view(arg).substr(2);
      if (rest[0] == '-' || rest[0] == '=') {
        out.error = "bad flag syntax: " + arg;
        return out;
      }
      size_t eq = rest.find('=');
      std::string name(rest.substr(0, eq));
      Option* option = find(name);
      if (!option) {
        if (name == "help") {
          out.help = true;
        } else {
          out.error = "unknown flag: --" + name;
        }
        return out;
      }
      std::string value;
      if (eq != std::string_view::npos) {
        value = rest.substr(eq + 1);
      } else if (hasNext) {
        value = args[++i];
      } else {
        out.error = "flag needs an argument: --" + name;
        return out;
      }
      if (auto err = set(*option, value)) {
        out.error = err;
        return out;
      }
      continue;
    }
    char letter = arg[1];
    Option* option = find(letter);
    if (!option) {
      if (letter == 'h') {
        out.help = true;
      } else {
        out.error = std::string("unknown shorthand flag: '") + letter + "' in " + arg;
      }
      return out;
    }
    std::string rest = arg.substr(2);
    std::string value;
    if (rest.size() >= 2 && rest[0] == '=') {
      value = rest.substr(1);
    } else if (!rest.empty()) {
      value = rest;
    } else if (hasNext) {
      value = args[++i];
    } else {
      out.error = std::string("flag needs an argument: '") + letter + "' in " + arg;
      return out;
    }
    if (auto err = set(*option, value)) {
      out.error = err;
      return out;
    }
  }
  return out;
}

std::string OptionSet::listing() const {
  struct Line {
    std::string left, usage;
  };
  std::vector<Line> lines;
  size_t widest = 0;
  for (const auto& o : options_) {
    if (o.hidden) continue;
    Line line;
    line.left = o.shortName ? std::string("  -") + o.shortName + ", --" + o.longName
                            : "      --" + o.longName;
    line.left += o.isInt ? " int" : " string";
    line.usage = o.usage;
    if (o.isInt && o.intDefault != 0) {
      line.usage += " (default " + std::to_string(o.intDefault) + ")";
    } else if (!o.isInt && !o.textDefault.empty()) {
      line.usage += " (default \"" + o.textDefault + "\")";
    }
    widest = std::max(widest, line.left.size());
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const auto& line : lines) {
    out += line.left;
    out.append(widest + 3 - line.left.size(), ' ');
    out += line.usage;
    out += '\n';
  }
  return out;
}

}  // namespace hoistr::cli

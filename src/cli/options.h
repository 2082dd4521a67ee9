// OptionSet is the command-line option parser: long and one-letter options with
// text and integer values, defaults, usage texts, hidden options, a formatted
// listing and a help request ("--help", "-h"). Positional arguments and options
// may be mixed; a lone "--" ends the options. One OptionSet belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hoistr::cli {

// A signed 64-bit integer written with an optional sign and a base prefix ("0x",
// "0b", "0o", or a bare leading "0" for octal), with single "_" between digits.
// Empty when the text is not such an integer; *outOfRange tells a number that
// does not fit apart from text that is not a number.
std::optional<int64_t> parseInt64(std::string_view text, bool* outOfRange = nullptr);

class OptionSet {
 public:
  void addText(std::string longName, char shortName, std::string defaultValue, std::string usage,
               bool hidden = false);
  void addInt(std::string longName, char shortName, int64_t defaultValue, std::string usage,
              bool hidden = false);

  struct Outcome {
    std::vector<std::string> positionals;
    bool help = false;
    // Set when an argument was rejected; parsing stopped there.
    std::optional<std::string> error;
  };
  // Parses the whole argument vector (program path included, as the first
  // positional). Stops at the help request or at the first rejected argument.
  Outcome parse(const std::vector<std::string>& args);

  const std::string& text(std::string_view longName) const;
  int64_t integer(std::string_view longName) const;

  // One line per listed option, usage texts aligned in one column.
  std::string listing() const;

 private:
  struct Option {
    std::string longName;
    char shortName;  // 0: none
    bool isInt;
    std::string usage;
    bool hidden;
    std::string text;
    int64_t integer;
    std::string textDefault;
    int64_t intDefault;
  };
  Option* find(std::string_view longName);
  Option* find(char shortName);
  const Option& get(std::string_view longName) const;
  static std::optional<std::string> set(Option& option, const std::string& value);
  static std::string displayName(const Option& option);

  std::vector<Option> options_;
};

}  // namespace hoistr::cli

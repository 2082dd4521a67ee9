/*
 * Takes the program's name off the front, then walks the rest once, building one argument at a
 * time. Backslashes are appended as they come and partly taken back when a double quote follows
 * them; a blank ends an argument only while the quote count is 0.
 */
#include "platform/command_line.h"

namespace hoistr::platform {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> args;
  if (line.empty()) return args;
  size_t i = 0;
  if (line[0] == '"') {
    size_t close = line.find('"', 1);
    args.emplace_back(line.substr(1, close == std::string_view::npos ? close : close - 1));
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !isBlank(line[i])) ++i;
    args.emplace_back(line.substr(0, i));
  }

  std::string arg;
  bool inArgument = false;
  // Double quotes seen in the current run of them, counted modulo 3 as the
  // system's splitter does: 1 inside a quoted stretch, 0 outside.
  int quotes = 0;
  size_t backslashes = 0;
  while (i < line.size()) {
    char c = line[i];
    if (isBlank(c) && quotes == 0) {
      if (inArgument) args.push_back(std::move(arg));
      arg.clear();
      inArgument = false;
      backslashes = 0;
      ++i;
      continue;
    }
    // Set for a quote too, so that "" yields an empty argument.
    inArgument = true;
    if (c == '\\') {
      arg += c;
      ++backslashes;
      ++i;
      continue;
    }
    if (c != '"') {
      arg += c;
      backslashes = 0;
      ++i;
      continue;
    }
    if (backslashes % 2 == 0) {
      // Four backslashes before a quote leave two.
      arg.resize(arg.size() - backslashes / 2);
      ++quotes;
    } else {
      // Three leave one, followed by the literal quote.
      arg.resize(arg.size() - backslashes / 2 - 1);
      arg += '"';
    }
    backslashes = 0;
    ++i;
    for (; i < line.size() && line[i] == '"'; ++i) {
      if (++quotes == 3) {
        arg += '"';
        quotes = 0;
      }
    }
    // A run that stops at 2 has closed its stretch, or opened and closed an empty one.
    if (quotes == 2) quotes = 0;
  }
  if (inArgument) args.push_back(std::move(arg));
  return args;
}

}  // namespace hoistr::platform

/*
 * Turns the path of a built program into the command that runs it, natively or under wine, and
 * supplies the expectations that depend on that choice. The choice rests on one environment
 * variable, read on first use and kept for the process, so all functions here agree on it.
 */
#include "support/program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "support/process.h"

namespace hoistr::testing {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

const std::string& windowsBuild() {
  static const std::string dir = environment("HOISTR_TEST_WINDOWS_BUILD");
  return dir;
}

}  // namespace

bool testsWindowsBuild() { return !windowsBuild().empty(); }

std::vector<std::string> programCommand(const std::string& path,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> command;
  if (testsWindowsBuild()) {
    std::string wine = environment("HOISTR_TEST_WINE");
    command.push_back(wine.empty() ? "/usr/lib/wine/wine64" : wine);
    // hoistr.exe at the top of the build, the test programs under tests/.
    const std::string name = std::filesystem::path(path).filename().string() + ".exe";
    const std::string top = windowsBuild() + "/" + name;
    command.push_back(std::filesystem::exists(top) ? top : windowsBuild() + "/tests/" + name);
  } else {
    command.push_back(path);
  }
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::string programShellCommand(const std::string& path, const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& word : programCommand(path, args)) {
    if (!line.empty()) line += ' ';
    line += shellQuote(word);
  }
  return line;
}

std::string shellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string systemText(int posixError, unsigned windowsCode) {
  if (!testsWindowsBuild()) return std::strerror(posixError);
  static std::mutex mu;
  static std::map<unsigned, std::string> known;
  // Held while the program runs, so parallel callers do not start it twice for one code.
  std::lock_guard lock(mu);
  auto it = known.find(windowsCode);
  if (it != known.end()) return it->second;
  RunResult r = run(programCommand("system_text", {std::to_string(windowsCode)}));
  if (r.status != 0 || r.out.empty() || r.out.back() != '\n') {
    throw std::runtime_error("system_text.exe failed: " + r.err);
  }
  // Drops just the line end that the check above made sure of.
  r.out.pop_back();
  // Reached only on success, so a failed run is not remembered and the next call tries again.
  return known[windowsCode] = r.out;
}

std::vector<int> interruptSignals() {
  if (testsWindowsBuild()) return {SIGINT};
  return {SIGINT, SIGTERM, SIGHUP};
}

bool wineDiffers(const std::string& what) {
  if (!testsWindowsBuild()) return false;
  std::cout << "[ under wine ] not checked: " << what << std::endl;
  ::testing::Test::RecordProperty("UnderWineNotChecked", what);
  // The caller is expected to leave out its check on true; the test itself goes on.
  return true;
}

}  // namespace hoistr::testing

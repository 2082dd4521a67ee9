// The printer's part bars against the facts the engine tells, on a console: the
// pool's last redraw shows how each part ended. The run's whole text is compared
// byte for byte by upload/driver_test.cpp and the system tests.
#include "cli/console_printer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/fake_terminal.h"

namespace hoistr::cli {
namespace {

// The lines of the last block the pool drew, without the cursor moves before
// them and the space fill after them.
std::vector<std::string> lastBlock(const platform::FakeTerminal& terminal) {
  std::vector<std::string> writes = terminal.writes();
  EXPECT_FALSE(writes.empty());
  if (writes.empty()) return {};
  std::istringstream block(writes.back());
  std::vector<std::string> lines;
  for (std::string line; std::getline(block, line);) {
    line.erase(line.find_last_not_of(' ') + 1);
    line.erase(0, line.find("Part "));
    lines.push_back(line);
  }
  return lines;
}

TEST(ConsolePrinter, EachPartsBarShowsHowThePartEnded) {
  platform::FakeTerminal terminal(platform::TerminalSize{81, 25});
  ConsolePrinter printer(terminal);
  printer.partsStarting(4, 4);
  for (int64_t n = 1; n <= 4; ++n) {
    printer.partQueued(n, 1000);
    printer.partActive(n);
  }
  printer.partSent(1, 600);  // accepted, in two counts
  printer.partSent(1, 400);
  printer.partSent(2, 500);  // refused half-way
  printer.partFailed({2, Error("HTTP error: 500 Internal Server Error"), true});
  printer.partFailed({3, Error("Failed to compute part digest: out of memory"), false});
  printer.partSkipped(4);
  // Numbers outside the announced parts belong to no bar.
  for (int64_t stray : {int64_t{0}, int64_t{5}, int64_t{-1}}) {
    printer.partQueued(stray, 10);
    printer.partActive(stray);
    printer.partSent(stray, 10);
    printer.partFailed({stray, Error("x"), true});
    printer.partEnded(stray);
  }
  for (int64_t n = 1; n <= 4; ++n) printer.partEnded(n);
  printer.partsEnded();

  std::vector<std::string> block = lastBlock(terminal);
  ASSERT_EQ(block.size(), 4u) << terminal.output();
  EXPECT_EQ(block, (std::vector<std::string>{
                       "Part 1   [" + std::string(61, '~') + "] 100.00%",
                       "Part 2   [ERROR] [" + std::string(26, '~') + ">" + std::string(26, '-') +
                           "]  50.00%",
                       "Part 3   [" + std::string(61, '-') + "]   0.00%",
                       "Part 4   [SKIPPED] [" + std::string(51, '.') + "]   0.00%",
                   }));
}

}  // namespace
}  // namespace hoistr::cli

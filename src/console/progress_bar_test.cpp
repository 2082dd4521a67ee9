/*
 * Checks which text a progress bar writes, and when, against a fake terminal that records every
 * write. Some tests set a redraw interval that never elapses, so that the lines of start and
 * finish can be compared exactly; others redraw every millisecond to bring the redraw thread into
 * play. Each terminal is declared before its bar and so is destroyed after it.
 */
#include "console/progress_bar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console/columns.h"
#include "platform/fake_terminal.h"

namespace hoistr::console {
namespace {

using namespace std::chrono_literals;
using platform::FakeTerminal;
using platform::TerminalSize;

// The glyph is a string, so one of several bytes is repeated whole; a count of zero or less gives
// empty text.
std::string n(int count, const char* glyph) {
  std::string out;
  for (int i = 0; i < count; ++i) out += glyph;
  return out;
}

// A redraw interval no test outlives: only start and finish draw.
constexpr auto kNever = std::chrono::hours(24);

TEST(ProgressBar, StartDrawsAtOnceAndFinishDrawsTheLastLineWithALineEnd) {
  FakeTerminal terminal(TerminalSize{81, 25});
  auto bar = newProgressBar("", 1000000000, terminal);
  bar->setRedrawInterval(kNever);
  bar->start();
  bar->add(500000000);
  bar->finish();
  // A second finish adds no write: the list below holds two.
  bar->finish();
  // Both lines fill 80 columns, one fewer than the terminal has. In the first, 19 columns before
  // the dashes and 9 after them leave 52; in the second, 26 and 9 leave 45, which at one half
  // become 22, the tip and 22.
  EXPECT_EQ(terminal.writes(),
            (std::vector<std::string>{
                "\r 0 B / 953.67 MiB [" + n(52, "-") + "]   0.00%",
                "\r 476.84 MiB / 953.67 MiB [" + n(22, "~") + ">" + n(22, "-") + "]  50.00%\n",
            }));
  EXPECT_EQ(bar->count(), 500000000);
  EXPECT_EQ(bar->total(), 1000000000);
}

TEST(ProgressBar, WithoutATerminalItStillWritesItsLinesWithoutBarText) {
  FakeTerminal terminal(std::nullopt);
  auto bar = newProgressBar("", 1024, terminal);
  bar->setRedrawInterval(kNever);
  bar->start();
  bar->add(1024);
  bar->finish();
  EXPECT_EQ(terminal.output(),
            "\r 0 B / 1.00 KiB    0.00%"
            "\r 1.00 KiB / 1.00 KiB  100.00%\n");
}

TEST(ProgressBar, AnEmptyFileHasNoPercentText) {
  FakeTerminal terminal(TerminalSize{81, 25});
  auto bar = newProgressBar("", 0, terminal);
  bar->setRedrawInterval(kNever);
  bar->start();
  bar->finish();
  // With a total of 0 there is no share to show, and the bar takes over the percent's columns: 10
  // + 69 + 1 = 80.
  std::string line = " 0 B / ? [" + n(68, "-") + "~]";
  EXPECT_EQ(terminal.output(), "\r" + line + "\r" + line + "\n");
}

TEST(ProgressBar, PrefixGlyphsAndWidthShowAtTheNextComposition) {
  FakeTerminal terminal(TerminalSize{200, 25});
  auto bar = newProgressBar("Part 3   ", 52428800, terminal);
  bar->turnCountersOff();
  bar->setRedrawInterval(kNever);
  bar->start();
  bar->setPrefix("Part 3   [SKIPPED] ");
  EXPECT_TRUE(bar->setGlyphs("[x>.]").ok());
  // Four glyphs are refused and the five accepted before stay in use, as the dots in the last line
  // show.
  EXPECT_FALSE(bar->setGlyphs("[x>.").ok());
  terminal.setSize(TerminalSize{61, 25});
  bar->finish();
  std::vector<std::string> writes = terminal.writes();
  ASSERT_EQ(writes.size(), 2u);
  // The line stops at 80 columns although the terminal has 200: 10 + 61 + 9.
  EXPECT_EQ(writes[0], "\rPart 3   [" + n(61, "-") + "]   0.00%");
  // The new size of 61 is picked up by finish: 20 + 31 + 9 = 60 columns.
  EXPECT_EQ(writes[1], "\rPart 3   [SKIPPED] [" + n(31, ".") + "]   0.00%\n");
  EXPECT_EQ(textColumns(bar->lastLine()), 60);
}

TEST(ProgressBar, RedrawsUntilFinishedAndNeverAfter) {
  FakeTerminal terminal(TerminalSize{81, 25});
  auto bar = newProgressBar("", 2048, terminal);
  bar->setRedrawInterval(1ms);
  bar->start();
  bar->add(1024);
  // The redraw after the next one was composed wholly after the addition.
  size_t seen = terminal.writes().size();
  ASSERT_TRUE(terminal.waitForWrites(seen + 2));
  EXPECT_EQ(terminal.writes()[seen + 1],
            "\r 1.00 KiB / 2.00 KiB [" + n(24, "~") + ">" + n(24, "-") + "]  50.00%");

  bar->finish();
  std::vector<std::string> atFinish = terminal.writes();
  EXPECT_EQ(atFinish.back().back(), '\n');
  for (size_t i = 0; i + 1 < atFinish.size(); ++i) {
    EXPECT_EQ(atFinish[i].substr(0, 1), "\r");
    EXPECT_EQ(atFinish[i].find('\n'), std::string::npos);
  }
  // Finish has joined the redraw thread: nothing is left that could draw.
  EXPECT_EQ(terminal.otherLiveCallers(), 0u);
}

TEST(ProgressBar, TwoFinishesThatMeetDrawOnceAndBothReturnAfterIt) {
  for (int round = 0; round < 50; ++round) {
    FakeTerminal terminal(TerminalSize{81, 25});
    auto bar = newProgressBar("", 100, terminal);
    bar->setRedrawInterval(1ms);
    bar->start();
    std::atomic<int> ready{0};
    auto finisher = [&] {
      ready.fetch_add(1);
      // Each thread spins until both have arrived, so that the two calls of finish overlap as
      // closely as possible.
      while (ready.load() < 2) {
      }
      bar->finish();
      // Whichever call did the work, the final line is out when either returns.
      std::string out = terminal.output();
      EXPECT_EQ(out.back(), '\n');
    };
    std::thread a(finisher), b(finisher);
    a.join();
    b.join();
    std::string out = terminal.output();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "round " << round;
  }
}

TEST(ProgressBar, ABarThatNeverStartedPrintsNothing) {
  FakeTerminal terminal(TerminalSize{81, 25});
  auto bar = newProgressBar("Part 1   ", 10, terminal);
  bar->add(5);
  bar->finish();
  // Starting after finish draws nothing either, while the addition made before any start still
  // counts.
  bar->start();
  bar->finish();
  EXPECT_TRUE(terminal.writes().empty());
  EXPECT_EQ(bar->count(), 5);
}

TEST(ProgressBar, APlainBarOnlyCounts) {
  auto bar = newPlainBar(52428800);
  bar->add(32768);
  bar->add(32768);
  EXPECT_EQ(bar->count(), 65536);
  EXPECT_EQ(bar->total(), 52428800);
}

TEST(ProgressBar, ABarDroppedWhileRunningEndsItsRedraws) {
  FakeTerminal terminal(TerminalSize{81, 25});
  {
    auto bar = newProgressBar("", 100, terminal);
    bar->setRedrawInterval(1ms);
    bar->start();
    ASSERT_TRUE(terminal.waitForWrites(3));
  }
  // The block's end destroyed the bar without a finish. Nothing waits here, so the redraw thread
  // must be gone once the destructor returns; the absent line end shows that no final line was
  // drawn.
  EXPECT_EQ(terminal.otherLiveCallers(), 0u);
  EXPECT_EQ(terminal.output().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace hoistr::console

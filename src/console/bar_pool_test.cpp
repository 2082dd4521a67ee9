#include "console/bar_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_terminal.h"
#include "platform/strings.h"

namespace hoistr::console {
namespace {

using namespace std::chrono_literals;
using platform::FakeTerminal;
using platform::TerminalSize;

constexpr auto kNever = std::chrono::hours(24);
constexpr int64_t kPart = 52428800;

std::string n(int count, const char* glyph) {
  std::string out;
  for (int i = 0; i < count; ++i) out += glyph;
  return out;
}

std::shared_ptr<ProgressBar> partBar(int number, platform::Terminal& terminal,
                                     int64_t total = kPart) {
  auto bar = newProgressBar(format("Part %-4d", number), total, terminal);
  bar->turnCountersOff();
  return bar;
}

// A terminal screen of fixed height as a VT terminal behind a tty keeps it:
// carriage return, line end (column 0 of the next row, scrolling the top row into
// the history at the bottom), the cursor
// moved up (stopping at the top row), and printable text written over what is there.
class Screen {
 public:
  explicit Screen(int rows) : rows_(rows), screen_(static_cast<size_t>(rows)) {}

  void feed(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\r') {
        col_ = 0;
      } else if (c == '\n') {
        col_ = 0;
        if (row_ == rows_ - 1) {
          history_.push_back(screen_.front());
          screen_.erase(screen_.begin());
          screen_.emplace_back();
        } else {
          ++row_;
        }
      } else if (c == '\x1b') {
        size_t end = text.find('A', i);
        ASSERT_NE(end, std::string::npos);
        int up = std::stoi(text.substr(i + 2, end - i - 2));
        row_ = std::max(0, row_ - up);
        i = end;
      } else {
        std::string& line = screen_[static_cast<size_t>(row_)];
        if (line.size() <= col_) line.resize(col_ + 1, ' ');
        line[col_++] = c;
      }
    }
  }
  // The history, then the screen, without trailing spaces or empty rows at the end.
  std::vector<std::string> lines() const {
    std::vector<std::string> all = history_;
    all.insert(all.end(), screen_.begin(), screen_.end());
    for (auto& l : all) l.erase(l.find_last_not_of(' ') + 1);
    while (!all.empty() && all.back().empty()) all.pop_back();
    return all;
  }
  int row() const { return row_; }
  size_t col() const { return col_; }

 private:
  int rows_;
  int row_ = 0;
  size_t col_ = 0;
  std::vector<std::string> screen_;
  std::vector<std::string> history_;
};

std::string trimmed(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

TEST(BarPool, WithoutATerminalItNeverDraws) {
  FakeTerminal terminal(std::nullopt);
  BarPool pool(terminal, 1ms);
  EXPECT_FALSE(pool.start().ok());
  auto bar = partBar(1, terminal);
  pool.add(bar);
  bar->add(kPart);
  bar->finish();
  EXPECT_TRUE(pool.stop().ok());
  EXPECT_TRUE(terminal.writes().empty());
  EXPECT_TRUE(terminal.modeChanges().empty());
}

// A process that ends without stopping its pool (an uncaught exception) still
// gives the console its line wrapping back, once.
TEST(BarPool, TheConsoleIsGivenBackWithoutAStop) {
  FakeTerminal terminal;
  BarPool pool(terminal, kNever);
  ASSERT_TRUE(pool.start().ok());
  EXPECT_FALSE(terminal.lineWrap());
  giveConsoleBack();
  EXPECT_TRUE(terminal.lineWrap());
  giveConsoleBack();
  EXPECT_TRUE(pool.stop().ok());
  EXPECT_EQ(terminal.modeChanges(), (std::vector<bool>{false, true, true}));
  giveConsoleBack();
  EXPECT_EQ(terminal.modeChanges().size(), 3u);
}

// The mode is a word of flags: the pool clears wrapping and escape processing,
// keeps every other bit, and gives back the word it found.
TEST(BarPool, ClearsTwoBitsOfTheConsoleModeAndGivesBackTheWholeWord) {
  FakeTerminal terminal;
  terminal.setStartMode(platform::ConsoleMode{0x1f7, std::nullopt});
  BarPool pool(terminal, kNever);
  ASSERT_TRUE(pool.start().ok());
  EXPECT_EQ(terminal.currentMode().bits, 0x1f1u);
  ASSERT_TRUE(pool.stop().ok());
  EXPECT_EQ(terminal.currentMode().bits, 0x1f7u);
}

// A console with an input mode (Windows) has quick-edit selection off while the
// pool draws, only that bit changed, and gets its input word back whole, by a
// stop or without one. A word read without the extended-flags bit says nothing
// of quick-edit and insert mode: the input mode is left as the user had it.
TEST(BarPool, TurnsQuickEditOffAndGivesTheInputModeBack) {
  struct Case {
    uint32_t input;
    bool setWithoutExtendedFlags;  // the word reads without bits 0x20, 0x40, 0x80
    uint32_t whileDrawing;
  } cases[] = {
      {0x1f7u, false, 0x1b7u}, {0x1b7u, false, 0x1b7u}, {0x97u, false, 0x97u},
      {0x27u, false, 0x27u},   {0x0u, false, 0x0u},     {0x67u, true, 0x67u},
      {0x07u, true, 0x07u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    FakeTerminal terminal;
    terminal.setStartMode(platform::ConsoleMode{0x7, c.input}, c.setWithoutExtendedFlags);
    BarPool pool(terminal, kNever);
    ASSERT_TRUE(pool.start().ok());
    EXPECT_EQ(terminal.currentMode().input, c.whileDrawing);
    ASSERT_TRUE(pool.stop().ok());
    EXPECT_EQ(terminal.currentMode().input, c.input);

    BarPool unstopped(terminal, kNever);
    ASSERT_TRUE(unstopped.start().ok());
    EXPECT_EQ(terminal.currentMode().input, c.whileDrawing);
    giveConsoleBack();
    EXPECT_EQ(terminal.currentMode().input, c.input);
  }
  // No input word (POSIX, or no console input): none appears.
  FakeTerminal terminal;
  BarPool pool(terminal, kNever);
  ASSERT_TRUE(pool.start().ok());
  EXPECT_EQ(terminal.currentMode().input, std::nullopt);
  ASSERT_TRUE(pool.stop().ok());
}

TEST(BarPool, AModeThatCannotBeSetMeansNoDrawingAndStopSetsTheSavedModeAgain) {
  FakeTerminal terminal;
  terminal.refuseModeChanges();
  BarPool pool(terminal, 1ms);
  EXPECT_FALSE(pool.start().ok());
  pool.add(partBar(1, terminal));
  EXPECT_FALSE(pool.stop().ok());  // the fake refuses the restore as well
  EXPECT_TRUE(pool.stop().ok());   // and nothing is tried twice
  EXPECT_TRUE(terminal.writes().empty());
}

TEST(BarPool, StoppedBeforeItsFirstRedrawItDrawsTheBlockAndRedrawsItInPlace) {
  FakeTerminal terminal(TerminalSize{81, 25});
  BarPool pool(terminal, kNever);
  ASSERT_TRUE(pool.start().ok());
  EXPECT_EQ(terminal.modeChanges(), std::vector<bool>{false});
  EXPECT_FALSE(terminal.lineWrap());
  auto first = partBar(1, terminal), second = partBar(2, terminal);
  pool.add(first);
  pool.add(second);
  first->add(kPart / 4);
  second->setPrefix("Part 2   [SKIPPED] ");
  ASSERT_TRUE(second->setGlyphs("[x>.]").ok());
  second->finish();
  ASSERT_TRUE(pool.stop().ok());

  std::string block = "\rPart 1   [" + n(15, "~") + ">" + n(45, "-") + "]  25.00%\n" +
                      "\rPart 2   [SKIPPED] [" + n(51, ".") + "]   0.00%\n";
  EXPECT_EQ(terminal.writes(), (std::vector<std::string>{block, "\x1b[2A\r" + block}));
  EXPECT_EQ(terminal.moves(), (std::vector<int>{0, 2}));
  EXPECT_EQ(terminal.modeChanges(), (std::vector<bool>{false, true}));
  // Stop has joined the redraw thread that made the final redraws.
  EXPECT_EQ(terminal.otherLiveCallers(), 0u);

  // A second stop draws nothing and leaves the mode alone; later bars are not drawn.
  pool.add(partBar(3, terminal));
  EXPECT_TRUE(pool.stop().ok());
  EXPECT_EQ(terminal.writes().size(), 2u);
  EXPECT_EQ(terminal.modeChanges().size(), 2u);
}

TEST(BarPool, RedrawsWithNoBarsDrawNothingAndBarsRegisteredLaterAreDrawn) {
  FakeTerminal terminal(TerminalSize{81, 25});
  BarPool pool(terminal, 1ms);
  ASSERT_TRUE(pool.start().ok());
  ASSERT_TRUE(terminal.waitForSizeQueries(3));
  EXPECT_TRUE(terminal.writes().empty());

  pool.add(partBar(7, terminal));
  ASSERT_TRUE(terminal.waitForWrites(2));
  std::string line = "\rPart 7   [" + n(61, "-") + "]   0.00%\n";
  EXPECT_EQ(terminal.writes()[0], line);
  EXPECT_EQ(terminal.writes()[1], "\x1b[1A\r" + line);
  ASSERT_TRUE(pool.stop().ok());
}

TEST(BarPool, TheBlockStaysInPlaceBelowWhatWasPrintedBefore) {
  FakeTerminal terminal(TerminalSize{61, 25});
  Screen screen(25);
  screen.feed("Uploading parts\n");
  BarPool pool(terminal, 1ms);
  ASSERT_TRUE(pool.start().ok());

  std::vector<std::shared_ptr<ProgressBar>> bars;
  for (int i = 1; i <= 4; ++i) {
    bars.push_back(partBar(i, terminal));
    pool.add(bars.back());
    ASSERT_TRUE(terminal.waitForWrites(terminal.writes().size() + 2));
    bars.back()->add(kPart / 2);
  }
  bars[0]->add(kPart / 2);
  bars[0]->finish();
  bars[2]->setPrefix("Part 3   [ERROR] ");
  ASSERT_TRUE(terminal.waitForWrites(terminal.writes().size() + 2));
  ASSERT_TRUE(pool.stop().ok());
  for (const auto& w : terminal.writes()) screen.feed(w);

  std::string half = "[" + n(20, "~") + ">" + n(20, "-") + "]  50.00%";
  EXPECT_EQ(screen.lines(), (std::vector<std::string>{
                                "Uploading parts",
                                "Part 1   [" + n(41, "~") + "] 100.00%",
                                "Part 2   " + half,
                                "Part 3   [ERROR] [" + n(16, "~") + ">" + n(16, "-") + "]  50.00%",
                                "Part 4   " + half,
                            }));
  EXPECT_EQ(screen.row(), 5);
  EXPECT_EQ(screen.col(), 0u);
}

// A terminal cannot move its cursor above the top row: a block taller than the
// window is redrawn on the rows the cursor can reach, and the bars that scrolled
// off stay in the history once each.
TEST(BarPool, ABlockTallerThanTheWindowNeitherScrollsNorRepeats) {
  struct Case {
    const char* name;
    int rows;
    int barsPerRedraw;
  } cases[] = {{"one bar at a time", 6, 1}, {"bars in bursts", 6, 5}, {"one row", 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTerminal terminal(TerminalSize{81, c.rows});
    Screen screen(c.rows);
    screen.feed("Uploading parts\n");
    BarPool pool(terminal, 1ms);
    ASSERT_TRUE(pool.start().ok());
    std::vector<std::shared_ptr<ProgressBar>> bars;
    for (int i = 1; i <= 12; ++i) {
      bars.push_back(partBar(i, terminal));
      pool.add(bars.back());
      if (i % c.barsPerRedraw == 0) {
        ASSERT_TRUE(terminal.waitForSizeQueries(terminal.sizeQueries() + 2));
      }
    }
    for (auto& bar : bars) bar->add(kPart);
    ASSERT_TRUE(terminal.waitForSizeQueries(terminal.sizeQueries() + 2));
    ASSERT_TRUE(pool.stop().ok());
    for (const auto& w : terminal.writes()) screen.feed(w);

    std::vector<std::string> lines = screen.lines();
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "Uploading parts");
    for (int i = 1; i <= 12; ++i) {
      EXPECT_EQ(lines[static_cast<size_t>(i)].substr(0, 9), format("Part %-4d", i));
    }
    // What the cursor can still reach shows the final state.
    std::string full = "[" + n(61, "~") + "] 100.00%";
    for (int i = 13 - (c.rows - 1); i <= 12; ++i) {
      EXPECT_EQ(lines[static_cast<size_t>(i)], format("Part %-4d", i) + full);
    }
    EXPECT_EQ(screen.row(), c.rows - 1);
    for (const auto& w : terminal.writes()) {
      if (w[0] == '\x1b') {
        EXPECT_LE(std::stoi(w.substr(2)), c.rows - 1) << w;
      }
    }
  }
}

TEST(BarPool, StopsMeetingFromTwoThreadsRestoreTheModeOnceAndBothWaitForIt) {
  for (int round = 0; round < 30; ++round) {
    FakeTerminal terminal;
    BarPool pool(terminal, 1ms);
    ASSERT_TRUE(pool.start().ok());
    pool.add(partBar(1, terminal));
    std::atomic<int> ready{0};
    auto stopper = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      EXPECT_TRUE(pool.stop().ok());
      EXPECT_TRUE(terminal.lineWrap());
    };
    std::thread a(stopper), b(stopper);
    a.join();
    b.join();
    EXPECT_EQ(terminal.modeChanges(), (std::vector<bool>{false, true})) << "round " << round;
    EXPECT_EQ(trimmed(terminal.writes().back().substr(terminal.writes().back().rfind('\r'))),
              "\rPart 1   [" + n(61, "-") + "]   0.00%\n");
  }
}

TEST(BarPool, StartsOnceAndStopReturnsAtOnceWhenNeverStarted) {
  FakeTerminal terminal;
  {
    BarPool never(terminal, 1ms);
    never.add(partBar(1, terminal));
    EXPECT_TRUE(never.stop().ok());
    EXPECT_FALSE(never.start().ok());  // stopped pools stay stopped
  }
  EXPECT_TRUE(terminal.writes().empty());
  EXPECT_TRUE(terminal.modeChanges().empty());

  BarPool pool(terminal, kNever);
  ASSERT_TRUE(pool.start().ok());
  EXPECT_FALSE(pool.start().ok());
  EXPECT_EQ(terminal.modeChanges().size(), 1u);
}

// Counting never waits for a redraw and races with nothing: run under ThreadSanitizer.
TEST(BarPool, CountingFromTwoThreadsWhileThePoolRedraws) {
  FakeTerminal terminal;
  BarPool pool(terminal, 1ms);
  ASSERT_TRUE(pool.start().ok());
  auto bar = partBar(1, terminal, 2 * 100000 * 32);
  pool.add(bar);
  auto count = [&] {
    for (int i = 0; i < 100000; ++i) bar->add(32);
  };
  std::thread a(count), b(count);
  std::thread registrar([&] {
    for (int i = 2; i <= 20; ++i) {
      auto other = partBar(i, terminal);
      pool.add(other);
      other->setPrefix(format("Part %-4d[SKIPPED] ", i));
      (void)other->setGlyphs("[x>.]");
      other->finish();
    }
  });
  ASSERT_TRUE(terminal.waitForWrites(terminal.writes().size() + 3));
  a.join();
  b.join();
  registrar.join();
  bar->finish();
  ASSERT_TRUE(pool.stop().ok());
  EXPECT_EQ(bar->count(), 2 * 100000 * 32);
  std::string last = terminal.writes().back();
  EXPECT_NE(last.find("\rPart 1   [" + n(61, "~") + "] 100.00%\n"), std::string::npos);
}

}  // namespace
}  // namespace hoistr::console

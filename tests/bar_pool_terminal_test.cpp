// The bar pool on a real terminal: a driver program draws bars in a tmux pane of a
// fixed size, and the tests read the pane back with capture-pane. Each test runs
// its own tmux server on a socket of its own, killed at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/strings.h"
#include "support/process.h"
#include "support/program.h"
#include "support/tmux.h"

namespace hoistr::testing {
namespace {

constexpr int64_t kPart = 52428800;

std::string n(int count, const char* glyph) {
  std::string out;
  for (int i = 0; i < count; ++i) out += glyph;
  return out;
}

// One tmux server with one pane of a fixed size running the driver. The pane's
// script tells the test that the driver has ended, and keeps the pane open so
// that its screen can still be read.
class Pane {
 public:
  Pane(int columns, int rows, const std::vector<std::string>& steps,
       std::vector<std::string> syncs) {
    std::string script = "cd " + shellQuote(tmux_.dir().path()) + "\n" +
                         programShellCommand(BAR_POOL_DRIVER, steps) + "\n";
    // A driver that died early still wakes every waiting test step.
    for (const auto& s : syncs) script += "touch " + s + ".ready\n";
    script += "tmux wait-for -S done\nexec sleep 3600\n";
    writeFile(tmux_.dir().file("pane.sh"), script);
    RunResult r =
        tmux_({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", std::to_string(columns),
               "-y", std::to_string(rows), "sh " + tmux_.dir().file("pane.sh")});
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // The driver has reached sync:NAME and waits there until resume(NAME).
  void reached(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!std::filesystem::exists(tmux_.dir().file(name + ".ready"))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiting for " << name;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // What the driver's mode:NAME step wrote.
  std::string mode(const std::string& name) { return readFile(tmux_.dir().file(name + ".mode")); }
  void resume(const std::string& name) { writeFile(tmux_.dir().file(name + ".go"), ""); }
  void ended() {
    RunResult r = tmux_({"wait-for", "done"});
    ASSERT_EQ(r.status, 0) << "waiting for the end: " << r.err;
  }

  // The history and the screen of the pane, rows without trailing spaces.
  std::vector<std::string> capture() {
    return screenLines(tmux_({"capture-pane", "-p", "-t", "t", "-S", "-", "-E", "-"}).out);
  }
  std::string show(const std::string& fmt) {
    std::string out = tmux_({"display-message", "-p", "-t", "t", fmt}).out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The same, once they read `want`: tmux reads the pane's terminal in its own
  // time (under wine the console's host process writes to it besides), so at the
  // moment the driver reaches a step, its last writes may not have reached the
  // screen yet. What they read after a minute when they never read `want`.
  std::vector<std::string> captureOnceItShows(const std::vector<std::string>& want) {
    return once([&] { return capture(); }, [&](const auto& got) { return got == want; });
  }
  std::vector<std::string> captureOnceItEndsWith(const std::string& row) {
    return once([&] { return capture(); },
                [&](const auto& got) { return !got.empty() && got.back() == row; });
  }
  std::string showOnceItReads(const std::string& fmt, const std::string& want) {
    return once([&] { return show(fmt); }, [&](const auto& got) { return got == want; });
  }

 private:
  template <typename Read, typename Done>
  auto once(Read read, Done done) -> decltype(read()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto got = read();
    while (!done(got) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = read();
    }
    return got;
  }

  TmuxServer tmux_;
};

TEST(BarPoolOnATerminal, TheBlockStaysInPlaceAndLineWrapComesBackAfterStop) {
  Pane pane(70, 20,
            {"interval:20",
             "print:Uploading parts",
             "start",  //
             "add:1",
             "redraws:2",
             "count:1:13107200",
             "add:2",
             "redraws:2",  //
             "add:3",
             "count:2:26214400",
             "fail:2",
             "skip:3",
             "redraws:2",
             "sync:mid",  //
             "count:1:26214400",
             "add:4",
             "redraws:2",
             "finish:1",
             "finish:2",
             "finish:4",  //
             "redraws:2",
             "stop",
             "sync:stopped",  //
             "long:100",
             "whole:1000000000:500000000",
             "print:END"},
            {"mid", "stopped"});

  // W is 69 on 70 columns.
  std::string part2 = "Part 2   [ERROR] [" + n(20, "~") + ">" + n(21, "-") + "]  50.00%";
  std::string part3 = "Part 3   [SKIPPED] [" + n(40, ".") + "]   0.00%";
  pane.reached("mid");
  if (!wineDiffers("wine does not turn the terminal's line wrap off with the console's")) {
    EXPECT_EQ(pane.showOnceItReads("#{wrap_flag}", "0"), "0");
  }
  const std::vector<std::string> midScreen = {
      "Uploading parts",
      "Part 1   [" + n(12, "~") + ">" + n(37, "-") + "]  25.00%",
      part2,
      part3,
  };
  EXPECT_EQ(pane.captureOnceItShows(midScreen), midScreen);
  EXPECT_EQ(pane.showOnceItReads("#{cursor_x},#{cursor_y}", "0,4"), "0,4");
  pane.resume("mid");

  pane.reached("stopped");
  EXPECT_EQ(pane.showOnceItReads("#{wrap_flag}", "1"), "1");
  EXPECT_EQ(pane.showOnceItReads("#{cursor_x},#{cursor_y}", "0,5"), "0,5");
  pane.resume("stopped");

  pane.ended();
  const std::vector<std::string> endScreen = {
      "Uploading parts",
      "Part 1   [" + n(37, "~") + ">" + n(12, "-") + "]  75.00%",
      part2,
      part3,
      "Part 4   [" + n(50, "-") + "]   0.00%",
      n(70, "w"),
      n(30, "w"),
      " 476.84 MiB / 953.67 MiB [" + n(16, "~") + ">" + n(17, "-") + "]  50.00%",
      "END",
  };
  EXPECT_EQ(pane.captureOnceItShows(endScreen), endScreen);
}

// On a Windows console, a mouse click while the pool draws must not start a
// quick-edit selection, which would hold every write until a key is pressed: the
// pool turns it off in the console's input mode and gives the whole mode back.
// A POSIX terminal has no input mode.
TEST(BarPoolOnATerminal, QuickEditSelectionIsOffWhileThePoolDraws) {
  Pane pane(70, 10,
            {"mode:before", "start", "add:1", "redraws:1", "mode:during", "stop", "mode:after"},
            {});
  pane.ended();
  const std::string before = pane.mode("before");
  EXPECT_EQ(pane.mode("after"), before);
  if (!testsWindowsBuild()) {
    // Nothing to read back either: a terminal's mode is only written.
    EXPECT_EQ(before, "output 6 input none");
    return;
  }
  unsigned output = 0, input = 0;
  ASSERT_EQ(std::sscanf(before.c_str(), "output %x input %x", &output, &input), 2) << before;
  EXPECT_EQ(pane.mode("during"),
            format("output %x input %x", output & ~0x6u, (input | 0x80u) & ~0x40u));
}

TEST(BarPoolOnATerminal, ABlockTallerThanTheWindowNeitherScrollsNorRepeats) {
  std::vector<std::string> steps = {"interval:20", "print:Uploading parts", "start"};
  for (int p = 1; p <= 12; ++p) {
    steps.push_back(format("add:%d", p));
    steps.push_back(format("count:%d:%lld", p, static_cast<long long>(kPart / 2)));
    // Parts 5 to 9 join between two redraws, pushing several rows off at once.
    if (p < 5 || p > 8) steps.push_back("redraws:2");
  }
  for (int p = 1; p <= 12; ++p)
    steps.push_back(format("count:%d:%lld", p, static_cast<long long>(kPart / 2)));
  for (const char* s : {"redraws:3", "stop", "print:END"}) steps.push_back(s);
  Pane pane(70, 6, steps, {});
  pane.ended();

  std::vector<std::string> got = pane.captureOnceItEndsWith("END");
  ASSERT_EQ(got.size(), 14u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "Uploading parts");
  for (int p = 1; p <= 12; ++p) {
    EXPECT_EQ(got[static_cast<size_t>(p)].substr(0, 9), format("Part %-4d", p));
  }
  // The rows the cursor could still reach at the final redraw show the final state.
  for (int p = 8; p <= 12; ++p) {
    EXPECT_EQ(got[static_cast<size_t>(p)], format("Part %-4d[", p) + n(50, "~") + "] 100.00%");
  }
  EXPECT_EQ(got[13], "END");
}

TEST(BarPoolOnATerminal, WithOutputToAFileThePoolPrintsNothing) {
  RunResult r = run(programCommand(
      BAR_POOL_DRIVER,
      {"interval:1", "print:Uploading parts", "start", "add:1", "count:1:1024", "redraws:2",
       "add:2", "skip:2", "finish:1", "stop", "stop", "print:END", "whole:1024:1024"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Uploading parts\n"
            "END\n"
            "\r 0 B / 1.00 KiB    0.00%"
            "\r 1.00 KiB / 1.00 KiB  100.00%\n");
  const std::string notAConsole = testsWindowsBuild() ? "Standard output is not a console"
                                                      : "Standard output is not a terminal";
  EXPECT_EQ(r.err.rfind("start: Failed to read the console mode: " + notAConsole, 0), 0u) << r.err;
}

}  // namespace
}  // namespace hoistr::testing

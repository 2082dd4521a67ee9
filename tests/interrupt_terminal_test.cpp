// hoistr on a real terminal (a tmux pane). An interrupt (Ctrl+C) during the part
// phase: the bar pool draws its block a last time, "Exiting..." follows, the run
// ends with status 1 without a record, and the terminal wraps lines again. A file
// name in other scripts shows as it is.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.h"
#include "support/process.h"
#include "support/program.h"
#include "support/program.h"
#include "support/tmux.h"

namespace hoistr::testing {
namespace {

// Reads the screen until a row begins with the text; false if that takes longer
// than any working build could need.
bool waitForRow(const TmuxServer& tmux, const std::string& start) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& row : screenLines(tmux({"capture-pane", "-p"}).out)) {
      if (row.starts_with(start)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Ctrl+C typed in the pane, and SIGTERM sent to the process.
TEST(InterruptOnATerminal, DrawsTheBlockOnceMoreAndGivesTheTerminalBack) {
  // Windows has no SIGTERM: only Ctrl+C reaches hoistr.exe from outside.
  for (bool typed : testsWindowsBuild() ? std::vector<bool>{true} : std::vector<bool>{true, false}) {
    SCOPED_TRACE(typed ? "Ctrl+C" : "SIGTERM");
    std::mutex mu;
    std::condition_variable cv;
    bool putArrived = false, released = false;
    FakeHttpServer service([&](const RecordedRequest& r) {
      if (r.method == "HEAD") return Reply::status(200, "OK");
      std::unique_lock lock(mu);
      putArrived = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });  // a service that never answers
      return Reply::hangUp();
    });

    TmuxServer tmux;
    const TempDir& dir = tmux.dir();
    writeFile(dir.file("f.bin"), std::string(3000, 'z'));
    std::string command =
        programShellCommand(HOISTR_BIN, {"-u", "up", "-w", "1", "f.bin", "--url", service.url()});
    // The shell's own handler for SIGINT lets it go on after hoistr ends; hoistr
    // itself starts with the default reaction. For SIGTERM hoistr runs in the
    // background, so that the test can learn its process ID.
    writeFile(
        dir.file("pane.sh"),
        "trap 'true' INT\ncd " + dir.path() + "\n" +
            (typed ? command + "\n" : command + " &\necho $! > hoistr.pid\nwait $!\n") +
            "echo \"status $?\"\nprintf '%0100d\\n' 0\ntmux wait-for -S done\nexec sleep 3600\n");
    ASSERT_EQ(tmux({"-f", "/dev/null", "new-session", "-d", "-x", "90", "-y", "30",
                    "sh " + dir.file("pane.sh")})
                  .status,
              0);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return putArrived; }));
    }
    // Past the first redraw of the pool, so that the block stands on the screen.
    ASSERT_TRUE(waitForRow(tmux, "Part 1   ["));
    if (typed) {
      ASSERT_EQ(tmux({"send-keys", "C-c"}).status, 0);
    } else {
      ASSERT_EQ(::kill(std::stoi(readFile(dir.file("hoistr.pid"))), SIGTERM), 0);
    }
    ASSERT_EQ(tmux({"wait-for", "done"}).status, 0);
    RunResult screen = tmux({"capture-pane", "-p"});
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();

    std::vector<std::string> lines = screenLines(screen.out);
    std::vector<std::string> want = {
        "Uploading the file in 1 parts with 1 workers",
        std::string(80, '-'),
        // The client has taken the whole small body when the service stalls.
        "Part 1   [" + std::string(61, '~') + "] 100.00%",
        // The cursor stood below the block: the terminal echoes the typed
        // interrupt there, and "\nExiting..." starts with a line end.
        typed ? "^C" : "",
        "Exiting...",
        "status 1",
        // Wrapped at the pane's edge: line wrap is on again.
        std::string(90, '0'),
        std::string(10, '0'),
    };
    ASSERT_GE(lines.size(), want.size()) << screen.out;
    std::vector<std::string> tail(lines.end() - static_cast<long>(want.size()), lines.end());
    // Wine's console puts its own echo of the interrupt into its buffer as well,
    // and its last redraw of the block's first row then keeps two of those
    // characters ahead of the row's text.
    if (typed && tail[2].size() == want[2].size() + 2 && tail[2].ends_with(want[2]) &&
        wineDiffers("two stray characters before the block's first row after Ctrl+C (\"" +
                    tail[2].substr(0, 2) + "\")")) {
      tail[2] = want[2];
    }
    EXPECT_EQ(tail, want) << screen.out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("up.json")));
  }
}

// A file name in other scripts: the header shows it as it is on a UTF-8
// terminal, and the whole run draws on the terminal as it does to a file.
TEST(OnATerminal, TheHeaderShowsANameInAnyScript) {
  FakeHttpServer service([](const RecordedRequest& r) {
    if (r.method == "POST") {
      return Reply::status(200, "OK", {{"Content-Type", "application/json"}},
                           R"({"slug":"s1ug","token":"t0ken"})");
    }
    return Reply::status(r.method == "PUT" ? 201 : 200, r.method == "PUT" ? "Created" : "OK");
  });
  TmuxServer tmux;
  const TempDir& dir = tmux.dir();
  writeFile(dir.file("Grüße 日本.bin"), std::string(3000, 'z'));
  writeFile(dir.file("pane.sh"),
            "cd " + shellQuote(dir.path()) + "\n" +
                programShellCommand(HOISTR_BIN, {"-u", "up", "-w", "1", "Grüße 日本.bin", "--url",
                                                 service.url()}) +
                "\necho \"status $?\"\ntmux wait-for -S done\nexec sleep 3600\n");
  // A UTF-8 terminal (-u) whatever the test's own locale, and a UTF-8 locale in the pane.
  ASSERT_EQ(tmux({"-u", "-f", "/dev/null", "new-session", "-d", "-x", "90", "-y", "30", "-e",
                  "LC_ALL=C.UTF-8", "sh " + dir.file("pane.sh")})
                .status,
            0);
  ASSERT_EQ(tmux({"wait-for", "done"}).status, 0);
  std::vector<std::string> lines = screenLines(tmux({"capture-pane", "-p"}).out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Upload ID: up");
  EXPECT_EQ(lines[3], "File:      Grüße 日本.bin");
  EXPECT_EQ(lines.back(), "status 0");
  std::vector<RecordedRequest> requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].target.find("&filename=Gr%C3%BC%C3%9Fe+%E6%97%A5%E6%9C%AC.bin&"),
            std::string::npos)
      << requests[1].target;
}

}  // namespace
}  // namespace hoistr::testing

// Draws a bar pool as the upload does, on a script given as arguments, so that
// tests can watch it on a real terminal (under tmux) or with output to a file.
//
//   interval:MS          redraw interval of the pool made by the next step (default 200)
//   print:TEXT           prints the text and a line end
//   long:N               prints N "w" and a line end
//   start | stop         starts or stops the pool; a failed start is reported on stderr
//   add:P                registers a new part bar "Part %-4d" of 50 MiB for part P
//   count:P:BYTES        counts bytes into part P's bar
//   skip:P | fail:P      gives part P's bar the prefix (and glyphs) of a skipped or failed part
//   finish:P             finishes part P's bar
//   redraws:K            waits until the pool has made K more redraws (at once if it is not
//   drawing)
//   sync:NAME            writes the file NAME.ready, then waits until NAME.go exists
//   whole:TOTAL:COUNT    a standalone whole-file bar: start, count, finish
//   mode:NAME            writes the console's mode to the file NAME.mode: "output X input Y"
//                        in hexadecimal, Y "none" without an input mode
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/bar_pool.h"
#include "console/progress_bar.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "platform/terminal.h"

namespace {

using namespace hoistr;

// The terminal on standard output, with a count of the pool's redraws: each
// redraw asks for the size once, before it composes.
class CountingTerminal : public platform::Terminal {
 public:
  Result<platform::TerminalSize> size() override {
    {
      std::lock_guard lock(mu_);
      ++redraws_;
    }
    changed_.notify_all();
    return platform::stdoutTerminal().size();
  }
  Result<platform::ConsoleMode> mode() override { return platform::stdoutTerminal().mode(); }
  Error setMode(platform::ConsoleMode mode) override {
    return platform::stdoutTerminal().setMode(mode);
  }
  void write(std::string_view text) override { platform::stdoutTerminal().write(text); }
  void redraw(int rowsUp, std::string_view block) override {
    platform::stdoutTerminal().redraw(rowsUp, block);
  }

  // Waits until k redraws have begun after the one in progress, so k are complete.
  void waitForRedraws(int k) {
    std::unique_lock lock(mu_);
    const int64_t target = redraws_ + k + 1;
    changed_.wait(lock, [&] { return redraws_ >= target; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int64_t redraws_ = 0;
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    size_t colon = s.find(':', from);
    parts.push_back(s.substr(from, colon - from));
    if (colon == std::string::npos) return parts;
    from = colon + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int64_t kPart = 52428800;
  CountingTerminal terminal;
  std::chrono::milliseconds interval(200);
  std::optional<console::BarPool> pool;
  bool drawing = false;
  std::map<int, std::shared_ptr<console::ProgressBar>> bars;
  auto thePool = [&]() -> console::BarPool& {
    if (!pool) pool.emplace(terminal, interval);
    return *pool;
  };

  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    std::vector<std::string> a = split(step);
    const std::string& op = a[0];
    if (op == "interval") {
      interval = std::chrono::milliseconds(std::stoll(a.at(1)));
    } else if (op == "print") {
      platform::writeStdout(step.substr(6) + "\n");
    } else if (op == "long") {
      platform::writeStdout(std::string(std::stoul(a.at(1)), 'w') + "\n");
    } else if (op == "start") {
      Error e = thePool().start();
      drawing = e.ok();
      if (!e.ok()) platform::writeStderr("start: " + e.message() + "\n");
    } else if (op == "stop") {
      Error e = thePool().stop();
      drawing = false;
      if (!e.ok()) platform::writeStderr("stop: " + e.message() + "\n");
    } else if (op == "add") {
      int p = std::stoi(a.at(1));
      auto bar = console::newProgressBar(format("Part %-4d", p), kPart, platform::stdoutTerminal());
      bar->turnCountersOff();
      bars[p] = bar;
      thePool().add(bar);
    } else if (op == "count") {
      bars.at(std::stoi(a.at(1)))->add(std::stoll(a.at(2)));
    } else if (op == "skip") {
      int p = std::stoi(a.at(1));
      bars.at(p)->setPrefix(format("Part %-4d[SKIPPED] ", p));
      (void)bars.at(p)->setGlyphs("[x>.]");
      bars.at(p)->finish();
    } else if (op == "fail") {
      int p = std::stoi(a.at(1));
      bars.at(p)->setPrefix(format("Part %-4d[ERROR] ", p));
    } else if (op == "finish") {
      bars.at(std::stoi(a.at(1)))->finish();
    } else if (op == "redraws") {
      if (drawing) terminal.waitForRedraws(std::stoi(a.at(1)));
    } else if (op == "mode") {
      Result<platform::ConsoleMode> mode = platform::stdoutTerminal().mode();
      std::string text = "none";
      if (mode) {
        text = format("output %x input ", static_cast<unsigned>(mode->bits));
        text += mode->input ? format("%x", static_cast<unsigned>(*mode->input)) : "none";
      }
      std::ofstream(a.at(1) + ".mode") << text;
    } else if (op == "sync") {
      // Files in the working directory, so that the driver needs no tmux of its
      // own: it may be a Windows build run by wine.
      std::ofstream(a.at(1) + ".ready").close();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (!std::filesystem::exists(a.at(1) + ".go")) {
        if (std::chrono::steady_clock::now() > deadline) return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (op == "whole") {
      auto bar = console::newProgressBar("", std::stoll(a.at(1)), platform::stdoutTerminal());
      bar->setRedrawInterval(std::chrono::hours(24));
      bar->start();
      bar->add(std::stoll(a.at(2)));
      bar->finish();
    } else {
      platform::writeStderr("unknown step: " + step + "\n");
      return 2;
    }
  }
  return 0;
}

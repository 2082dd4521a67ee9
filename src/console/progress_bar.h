// ProgressBar is one console line showing a byte count against a total, redrawn
// in place. The count changes only by atomic addition, from any thread, and never
// takes a lock; every other field is guarded by the bar's own lock, so any thread
// may set the prefix or glyphs, start or finish the bar. A standalone bar (start)
// draws itself from a redraw thread of its own; a bar registered in a BarPool is
// drawn only by the pool. Lock order: pool lock before bar lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "console/bar_line.h"
#include "platform/error.h"
#include "platform/terminal.h"
#include "platform/thread_annotations.h"

namespace hoistr::console {

class BarPool;

class ProgressBar {
 public:
  // A bar that is not started. Standalone, it draws on the given terminal.
  ProgressBar(int64_t total, BarStyle style, platform::Terminal& terminal);
  // Ends the redraw thread of a bar that was started and never finished, printing nothing.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Adds bytes to the count: one atomic addition, never a lock or a wait.
  void add(int64_t bytes) { count_.fetch_add(bytes, std::memory_order_relaxed); }
  int64_t count() const { return count_.load(std::memory_order_relaxed); }
  int64_t total() const { return total_; }

  // Drops the counter text ("1.00 MiB / 50.00 MiB") from the line.
  void turnCountersOff() EXCLUDES(mu_);
  // The next composition shows the new prefix.
  void setPrefix(std::string prefix) EXCLUDES(mu_);
  // The next composition draws with these five glyphs (start, fill, head, empty,
  // end): "[x>.]". An error, and the glyphs unchanged, for a text that is not five
  // characters.
  Error setGlyphs(std::string_view glyphs) EXCLUDES(mu_);
  // Time between the end of one redraw of a standalone bar and the next; 200 ms
  // unless changed before start.
  void setRedrawInterval(std::chrono::milliseconds interval) EXCLUDES(mu_);

  // Prints the line at once and redraws it every redraw interval until finish.
  // A bar with no total shows no percent text. Does nothing on a bar that was
  // started, registered in a pool or finished before.
  void start() EXCLUDES(mu_);
  // Once per bar: ends the redraw thread, composes the line a last time and, for a
  // started standalone bar, prints it with "\n". A call that meets another returns
  // once that one is done; later calls do nothing. Nothing is printed for the bar
  // after finish has returned.
  void finish() EXCLUDES(mu_, finishMu_);

  // The line of the latest composition, with its space fill.
  std::string lastLine() const EXCLUDES(mu_);

 private:
  friend class BarPool;

  // Marks the bar as drawn by a pool, started but without printing or a thread.
  void joinPool() EXCLUDES(mu_);
  // The pool's composition, for a terminal of that many columns (none: no terminal).
  std::string composeForPool(std::optional<int> columns) EXCLUDES(mu_);

  std::string composeLocked(std::optional<int> columns) REQUIRES(mu_);
  std::optional<int> terminalColumns();
  void redrawLoop() EXCLUDES(mu_);
  // Ends the redraw thread, if any, and waits for it; later redraws never start.
  void stopRedrawing() EXCLUDES(mu_);

  std::atomic<int64_t> count_{0};
  const int64_t total_;
  platform::Terminal& terminal_;

  mutable Mutex mu_;
  CondVar finishRequested_;
  BarStyle style_ GUARDED_BY(mu_);
  std::chrono::milliseconds interval_ GUARDED_BY(mu_){200};
  bool started_ GUARDED_BY(mu_) = false;
  bool pooled_ GUARDED_BY(mu_) = false;
  bool finishing_ GUARDED_BY(mu_) = false;  // the finish notification: ends the redraw thread
  bool finished_ GUARDED_BY(mu_) = false;
  std::string lastLine_ GUARDED_BY(mu_);
  std::thread redrawThread_ GUARDED_BY(mu_);

  // Held through the whole of finish, so that a second caller returns only once
  // the first has drawn the final line. (Not std::call_once: with mingw-w64's
  // threads, callers that meet in it fail with EINVAL.)
  Mutex finishMu_;
  bool finishDone_ GUARDED_BY(finishMu_) = false;
};

// A bar with the program's settings: the prefix, byte counters, percent, width at
// most 80 columns, glyph set "[~>-]". Not started.
// It draws on the terminal it is given.
std::shared_ptr<ProgressBar> newProgressBar(std::string prefix, int64_t total,
                                            platform::Terminal& terminal);
// A bar of the total with none of the program's settings; only ever counted into.
std::shared_ptr<ProgressBar> newPlainBar(int64_t total);

}  // namespace hoistr::console

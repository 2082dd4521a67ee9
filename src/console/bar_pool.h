// BarPool draws the part bars of an upload together as one block of console lines,
// one line per bar in registration order, redrawn in place every 200 ms from a
// thread of its own between start and stop. Every method is safe from any thread.
// The pool's lock guards its list and the row bookkeeping; a redraw holds it while
// it takes each bar's lock in turn (pool lock before bar lock, never the reverse).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "console/progress_bar.h"
#include "platform/error.h"
#include "platform/terminal.h"
#include "platform/thread_annotations.h"

namespace hoistr::console {

class BarPool {
 public:
  // A pool drawing on the terminal, redrawn every interval.
  BarPool(platform::Terminal& terminal, std::chrono::milliseconds interval);
  // Stops the pool.
  ~BarPool();
  BarPool(const BarPool&) = delete;
  BarPool& operator=(const BarPool&) = delete;

  // Switches line wrapping off and starts the redraw thread. An error, and a pool
  // that never draws, when standard output is no terminal or its mode cannot be
  // set, or when the pool was started or stopped before.
  Error start() EXCLUDES(stateMu_);
  // Registers the bar: from the next redraw on the block has a row for it, at the
  // bottom. The bar never prints by itself any more. Accepted in any state of the
  // pool; a pool that is not running draws nothing.
  void add(std::shared_ptr<ProgressBar> bar) EXCLUDES(mu_);
  // Makes a final redraw, ends the redraw thread and switches line wrapping back
  // on. Every call, also two at once, returns after all that is done; only the
  // first does it. The error is that of switching wrapping back on. Returns at
  // once for a pool that never started.
  Error stop() EXCLUDES(stateMu_);

 private:
  void redrawLoop() EXCLUDES(stateMu_);
  void redraw() EXCLUDES(mu_);

  platform::Terminal& terminal_;
  const std::chrono::milliseconds interval_;

  // The pool lock.
  Mutex mu_;
  std::vector<std::shared_ptr<ProgressBar>> bars_ GUARDED_BY(mu_);
  // Bars before this one have scrolled off the top of the screen; the cursor cannot
  // reach them any more, so they keep what they showed last.
  size_t firstOnScreen_ GUARDED_BY(mu_) = 0;
  // Lines written by the previous redraw, just above the cursor.
  size_t linesDrawn_ GUARDED_BY(mu_) = 0;

  // Start and stop: the stop notification and the end of the redraw thread.
  Mutex stateMu_;
  CondVar stopRequested_;
  CondVar ended_;
  bool started_ GUARDED_BY(stateMu_) = false;
  bool stopping_ GUARDED_BY(stateMu_) = false;
  bool stopped_ GUARDED_BY(stateMu_) = false;
  bool modeSaved_ GUARDED_BY(stateMu_) = false;
  platform::ConsoleMode savedMode_ GUARDED_BY(stateMu_);
  std::thread redrawThread_ GUARDED_BY(stateMu_);
};

// Gives the console back the mode that a running pool changed, for a process
// that ends without stopping its pool (a terminate handler). Does nothing when no
// pool has the mode changed, or when the mode is being changed at this moment.
void giveConsoleBack();

}  // namespace hoistr::console

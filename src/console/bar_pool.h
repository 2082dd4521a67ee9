// BarPool draws the part bars of an upload together as one block of console lines,
// one line per bar in registration order, redrawn in place every 200 ms from a
// thread of its own between start and stop. Every method is safe from any thread.
// The pool's lock guards its list and the row bookkeeping; a redraw holds it while
// it takes each bar's lock in turn (pool lock before bar lock, never the reverse).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "console/progress_bar.h"
#include "platform/error.h"
#include "platform/terminal.h"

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
  Error start();
  // Registers the bar: from the next redraw on the block has a row for it, at the
  // bottom. The bar never prints by itself any more. Accepted in any state of the
  // pool; a pool that is not running draws nothing.
  void add(std::shared_ptr<ProgressBar> bar);
  // Makes a final redraw, ends the redraw thread and switches line wrapping back
  // on. Every call, also two at once, returns after all that is done; only the
  // first does it. The error is that of switching wrapping back on. Returns at
  // once for a pool that never started.
  Error stop();

 private:
  void redrawLoop();
  void redraw();

  platform::Terminal& terminal_;
  const std::chrono::milliseconds interval_;

  // The pool lock.
  std::mutex mu_;
  std::vector<std::shared_ptr<ProgressBar>> bars_;
  // Bars before this one have scrolled off the top of the screen; the cursor cannot
  // reach them any more, so they keep what they showed last.
  size_t firstOnScreen_ = 0;
  // Lines written by the previous redraw, just above the cursor.
  size_t linesDrawn_ = 0;

  // Start and stop: the stop notification and the end of the redraw thread.
  std::mutex stateMu_;
  std::condition_variable stopRequested_;
  std::condition_variable ended_;
  bool started_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  bool modeSaved_ = false;
  platform::ConsoleMode savedMode_;
  std::thread redrawThread_;
};

// Gives the console back the mode that a running pool changed, for a process
// that ends without stopping its pool (a terminate handler). Does nothing when no
// pool has the mode changed, or when the mode is being changed at this moment.
void giveConsoleBack();

}  // namespace hoistr::console

#include "console/bar_pool.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace hoistr::console {
namespace {

// The console whose mode a running pool has changed, and the mode to give back,
// for a process that ends without stopping the pool. The console mode belongs to
// the process, whatever pool changes it: one lock for all pools.
struct ChangedMode {
  Mutex mu;
  platform::Terminal* terminal GUARDED_BY(mu) = nullptr;
  platform::ConsoleMode saved GUARDED_BY(mu);
};
ChangedMode& changedMode() {
  static ChangedMode changed;
  return changed;
}

}  // namespace

BarPool::BarPool(platform::Terminal& terminal, std::chrono::milliseconds interval)
    : terminal_(terminal), interval_(interval) {}

BarPool::~BarPool() {
  stop();
}

Error BarPool::start() {
  MutexLock state(stateMu_);
  if (started_ || stopping_) return Error("The bar pool was started or stopped before");
  ChangedMode& process = changedMode();
  {
    MutexLock mode(process.mu);
    Result<platform::ConsoleMode> current = terminal_.mode();
    if (!current)
      return errorf("Failed to read the console mode: %s", current.error().message().c_str());
    savedMode_ = *current;
    modeSaved_ = true;
    // No wrapping, so that a line as wide as the console never takes a second
    // row, and no escape sequences interpreted, so that no text can move the
    // cursor; the redraw moves it itself.
    platform::ConsoleMode changed = savedMode_;
    changed.bits &=
        ~(platform::ConsoleMode::kWrapAtEndOfLine | platform::ConsoleMode::kVirtualTerminal);
    // No quick-edit selection: a mouse click would hold every write, and with
    // the redraw holding the pool's lock, every part task that comes to its bar.
    // Only that bit changes. An input word read without the extended-flags bit
    // (an earlier program set it so) does not tell whether quick-edit and insert
    // mode are on, so it could not give them back: the input mode is then left
    // as it is, neither changed nor set again.
    if (changed.input) {
      if ((*changed.input & platform::ConsoleMode::kExtendedFlags) != 0) {
        *changed.input &= ~platform::ConsoleMode::kQuickEdit;
      } else {
        changed.input.reset();
        savedMode_.input.reset();
      }
    }
    if (Error e = terminal_.setMode(changed); !e.ok()) {
      return errorf("Failed to set the console mode: %s", e.message().c_str());
    }
    process.terminal = &terminal_;
    process.saved = savedMode_;
  }
  try {
    redrawThread_ = std::thread([this] { redrawLoop(); });
  } catch (const std::system_error& e) {
    MutexLock mode(process.mu);
    (void)terminal_.setMode(savedMode_);
    process.terminal = nullptr;
    modeSaved_ = false;
    return errorf("Failed to start the bar pool: %s", e.what());
  }
  started_ = true;
  return Error::OK();
}

void BarPool::add(std::shared_ptr<ProgressBar> bar) {
  MutexLock lock(mu_);
  bar->joinPool();
  bars_.push_back(std::move(bar));
}

// The wait starts after the previous redraw has been written, so a slow terminal
// stretches the period instead of queueing redraws.
void BarPool::redrawLoop() {
  // Only this thread redraws, so whether it has drawn yet is its own business
  // and needs no lock.
  bool redrawn = false;
  stateMu_.lock();
  while (true) {
    auto due = std::chrono::steady_clock::now() + interval_;
    while (!stopping_ && stopRequested_.waitUntil(stateMu_, due)) {
    }
    if (stopping_) break;
    stateMu_.unlock();
    redraw();
    redrawn = true;
    stateMu_.lock();
  }
  stateMu_.unlock();
  // Stopped before the first redraw: the block is written, then written over in
  // place like any later redraw.
  if (!redrawn) redraw();
  redraw();
}

void BarPool::redraw() {
  MutexLock lock(mu_);
  Result<platform::TerminalSize> size = terminal_.size();
  std::optional<int> columns;
  if (size) columns = size->columns;

  // The cursor cannot leave the screen: of the lines drawn last time, only those
  // on the rows above the cursor can be written over. The others have scrolled
  // off and are left as they are, so that no bar is ever shown twice.
  size_t up = linesDrawn_;
  if (size && size->rows > 0) up = std::min(up, static_cast<size_t>(size->rows - 1));
  firstOnScreen_ += linesDrawn_ - up;

  std::string text;
  for (size_t i = firstOnScreen_; i < bars_.size(); ++i) {
    text += "\r";
    text += bars_[i]->composeForPool(columns);
    text += "\n";
  }
  linesDrawn_ = bars_.size() - firstOnScreen_;
  if (up > 0 || !text.empty()) terminal_.redraw(static_cast<int>(up), text);
}

Error BarPool::stop() {
  MutexLock state(stateMu_);
  if (stopping_) {
    while (!stopped_) ended_.wait(stateMu_);
    return Error::OK();
  }
  stopping_ = true;
  stopRequested_.signalAll();
  if (redrawThread_.joinable()) {
    // The redraw thread takes this lock on its way out: it is joined without it.
    std::thread thread = std::move(redrawThread_);
    stateMu_.unlock();
    thread.join();
    stateMu_.lock();
  }
  Error restored;
  if (modeSaved_) {
    modeSaved_ = false;
    ChangedMode& process = changedMode();
    MutexLock mode(process.mu);
    if (Error e = terminal_.setMode(savedMode_); !e.ok()) {
      restored = errorf("Failed to restore the console mode: %s", e.message().c_str());
    }
    process.terminal = nullptr;
  }
  stopped_ = true;
  ended_.signalAll();
  return restored;
}

void giveConsoleBack() {
  // The process may be failing while it holds the lock: then nothing is done
  // rather than waiting for ever.
  ChangedMode& process = changedMode();
  if (!process.mu.tryLock()) return;
  if (process.terminal != nullptr) {
    (void)process.terminal->setMode(process.saved);
    process.terminal = nullptr;
  }
  process.mu.unlock();
}

}  // namespace hoistr::console

/*
 * Draws a byte count as a console line, either from the bar's own thread or composed on request
 * for a pool. Counting touches only an atomic, while composing reads that count and the style
 * under mu_ and keeps the result in lastLine_. start writes the first line and launches the redraw
 * loop, and finish ends that loop before it writes the last line. Joining a pool silences the
 * bar's own writes, even when its thread is already running.
 */
#include "console/progress_bar.h"

#include <system_error>
#include <utility>

namespace hoistr::console {

ProgressBar::ProgressBar(int64_t total, BarStyle style, platform::Terminal& terminal)
    : total_(total), terminal_(terminal), style_(std::move(style)) {}

ProgressBar::~ProgressBar() {
  stopRedrawing();
}

void ProgressBar::stopRedrawing() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    finishing_ = true;
    // Moved out under the lock but joined after it: the redraw loop must retake mu_ to leave its
    // wait, so joining with mu_ held would deadlock. A later call, such as the destructor's after
    // finish, finds an empty thread and skips the join.
    thread = std::move(redrawThread_);
  }
  finishRequested_.signalAll();
  if (thread.joinable()) thread.join();
}

void ProgressBar::turnCountersOff() {
  MutexLock lock(mu_);
  style_.showCounters = false;
}

void ProgressBar::setPrefix(std::string prefix) {
  MutexLock lock(mu_);
  style_.prefix = std::move(prefix);
}

Error ProgressBar::setGlyphs(std::string_view glyphs) {
  Result<Glyphs> parsed = parseGlyphs(glyphs);
  if (!parsed) return parsed.error();
  MutexLock lock(mu_);
  style_.glyphs = std::move(*parsed);
  return Error::OK();
}

void ProgressBar::setRedrawInterval(std::chrono::milliseconds interval) {
  MutexLock lock(mu_);
  interval_ = interval;
}

std::string ProgressBar::lastLine() const {
  MutexLock lock(mu_);
  return lastLine_;
}

std::optional<int> ProgressBar::terminalColumns() {
  Result<platform::TerminalSize> size = terminal_.size();
  if (!size) return std::nullopt;
  return size->columns;
}

std::string ProgressBar::composeLocked(std::optional<int> columns) {
  int width = barLineWidth(style_.maxWidth, columns);
  lastLine_ = composeBarLine(style_, count(), total_, width);
  return lastLine_;
}

void ProgressBar::start() {
  MutexLock lock(mu_);
  if (started_ || pooled_ || finishing_) return;
  started_ = true;
  if (total_ == 0) style_.showPercent = false;
  terminal_.write("\r" + composeLocked(terminalColumns()));
  try {
    // mu_ is still held here, so the new thread blocks at its first lock until start returns.
    redrawThread_ = std::thread([this] { redrawLoop(); });
  } catch (const std::system_error&) {
    // No thread left for redraws: the bar shows its first and its final line.
  }
}

// The wait starts after the previous redraw has been written, so a slow terminal
// stretches the period instead of queueing redraws.
void ProgressBar::redrawLoop() {
  MutexLock lock(mu_);
  while (true) {
    auto due = std::chrono::steady_clock::now() + interval_;
    // due stays fixed across early wake-ups: with 200 ms, one woken after 50 ms waits only the
    // remaining 150.
    while (!finishing_ && finishRequested_.waitUntil(mu_, due)) {
    }
    if (finishing_) return;
    if (!pooled_) terminal_.write("\r" + composeLocked(terminalColumns()));
  }
}

void ProgressBar::finish() {
  MutexLock once(finishMu_);
  if (finishDone_) return;
  finishDone_ = true;
  // Must come before mu_ is taken, since it locks mu_ itself; once it returns, no redraw can
  // overwrite the final line.
  stopRedrawing();

  MutexLock lock(mu_);
  std::string line = composeLocked(terminalColumns());
  if (started_ && !pooled_) terminal_.write("\r" + line + "\n");
  finished_ = true;
}

void ProgressBar::joinPool() {
  MutexLock lock(mu_);
  pooled_ = true;
  // A bar started on its own had its percent text settled in start.
  if (started_ || finished_) return;
  started_ = true;
  if (total_ == 0) style_.showPercent = false;
}

std::string ProgressBar::composeForPool(std::optional<int> columns) {
  MutexLock lock(mu_);
  return composeLocked(columns);
}

std::shared_ptr<ProgressBar> newProgressBar(std::string prefix, int64_t total,
                                            platform::Terminal& terminal) {
  BarStyle style;
  style.prefix = std::move(prefix);
  style.showPercent = true;
  style.showCounters = true;
  style.byteUnits = true;
  style.maxWidth = 80;
  style.glyphs = *parseGlyphs("[~>-]");
  return std::make_shared<ProgressBar>(total, std::move(style), terminal);
}

namespace {

// Where a plain bar would draw, were it ever started: nowhere.
class NoTerminal final : public platform::Terminal {
 public:
  Result<platform::TerminalSize> size() override { return fail(Error("no terminal")); }
  Result<platform::ConsoleMode> mode() override { return fail(Error("no terminal")); }
  Error setMode(platform::ConsoleMode) override { return Error("no terminal"); }
  void write(std::string_view) override {}
  void redraw(int, std::string_view) override {}
};

}  // namespace

std::shared_ptr<ProgressBar> newPlainBar(int64_t total) {
  // Static because each bar keeps only a reference to its terminal, which must outlive it.
  static NoTerminal nowhere;
  return std::make_shared<ProgressBar>(total, BarStyle{}, nowhere);
}

}  // namespace hoistr::console

// ProgressBar is one console line showing a byte count against a total, redrawn
// in place. The count changes only by atomic addition, from any thread, and never
// takes a lock; every other field is guarded by the bar's own lock. A standalone
// bar (start) draws itself from a redraw thread of its own; a bar registered in a
// BarPool is drawn only by the pool. Lock order: pool lock before bar lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace hoistr::console {

class ProgressBar {
 public:
  explicit ProgressBar(int64_t total);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Adds bytes to the count: one atomic addition, never a lock or a wait.
  void add(int64_t bytes) { count_.fetch_add(bytes, std::memory_order_relaxed); }
  int64_t count() const { return count_.load(std::memory_order_relaxed); }
  int64_t total() const { return total_; }

 private:
  std::atomic<int64_t> count_{0};
  const int64_t total_;
};

// A bar with the program's settings: prefix, byte counters, percent, width at most
// 80 columns, glyph set "[~>-]". Not started.
std::shared_ptr<ProgressBar> newProgressBar(std::string prefix, int64_t total);
// A bar of the total with none of the program's settings; only ever counted into.
std::shared_ptr<ProgressBar> newPlainBar(int64_t total);

}  // namespace hoistr::console

// A ProgressSink that keeps its count, for tests of the passes that feed one.
// Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "upload/progress.h"

namespace hoistr::testing {

class CountedProgress final : public upload::ProgressSink {
 public:
  void add(int64_t bytes) override { count_.fetch_add(bytes, std::memory_order_relaxed); }
  int64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> count_{0};
};

}  // namespace hoistr::testing

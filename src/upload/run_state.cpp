#include "upload/run_state.h"

namespace hoistr::upload {

void WorkerSlots::take() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return free_ > 0; });
  --free_;
}

void WorkerSlots::giveBack() {
  {
    std::lock_guard lock(m_);
    ++free_;
  }
  cv_.notify_one();
}

void PartFailures::append(std::string text) {
  std::lock_guard lock(m_);
  texts_.push_back(std::move(text));
}

std::vector<std::string> PartFailures::all() {
  std::lock_guard lock(m_);
  return texts_;
}

void TaskCounts::started() {
  std::lock_guard lock(m_);
  ++unfinished_;
  ++waiting_;
}

void TaskCounts::gotSlot() {
  {
    std::lock_guard lock(m_);
    --waiting_;
  }
  cv_.notify_all();
}

void TaskCounts::ended() {
  {
    std::lock_guard lock(m_);
    --unfinished_;
  }
  cv_.notify_all();
}

void TaskCounts::waitUntilNoneWaiting() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return waiting_ == 0; });
}

void TaskCounts::waitUntilAllEnded() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return unfinished_ == 0; });
}

}  // namespace hoistr::upload

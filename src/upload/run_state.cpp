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
  MutexLock lock(mu_);
  texts_.push_back(std::move(text));
}

std::vector<std::string> PartFailures::all() {
  MutexLock lock(mu_);
  return texts_;
}

TaskCounts::~TaskCounts() {
  joinAll();
}

void TaskCounts::start(int64_t partNr, std::function<void()> task) {
  {
    std::lock_guard lock(m_);
    ++unfinished_;
    ++waiting_;
  }
  try {
    threads_.emplace(partNr, std::thread(std::move(task)));
  } catch (...) {
    std::lock_guard lock(m_);
    --unfinished_;
    --waiting_;
    throw;
  }
}

void TaskCounts::joinEnded() {
  std::vector<int64_t> ended;
  {
    std::lock_guard lock(m_);
    ended.swap(endedParts_);
  }
  for (int64_t partNr : ended) {
    auto it = threads_.find(partNr);
    if (it == threads_.end()) continue;
    it->second.join();
    threads_.erase(it);
  }
}

void TaskCounts::joinAll() {
  for (auto& [partNr, thread] : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void TaskCounts::gotSlot() {
  {
    std::lock_guard lock(m_);
    --waiting_;
  }
  cv_.notify_all();
}

void TaskCounts::ended(int64_t partNr) {
  {
    std::lock_guard lock(m_);
    --unfinished_;
    endedParts_.push_back(partNr);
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

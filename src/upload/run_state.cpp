#include "upload/run_state.h"

#include <cinttypes>

namespace hoistr::upload {

void WorkerSlots::take() {
  MutexLock lock(mu_);
  while (free_ == 0) freed_.wait(mu_);
  --free_;
}

bool WorkerSlots::tryTake() {
  MutexLock lock(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void WorkerSlots::giveBack() {
  {
    MutexLock lock(mu_);
    ++free_;
  }
  freed_.signal();
}

void PartFailures::append(PartFailure failure) {
  MutexLock lock(mu_);
  failures_.push_back(std::move(failure));
}

std::vector<PartFailure> PartFailures::all() {
  MutexLock lock(mu_);
  return failures_;
}

TaskCounts::~TaskCounts() {
  joinAll();
}

void TaskCounts::start(int64_t partNr, std::function<void()> task) {
  // Everything that can fail for want of memory happens before the thread
  // starts, so that a task is counted exactly when it runs.
  auto [slot, fresh] = threads_.try_emplace(partNr);
  {
    MutexLock lock(mu_);
    waiting_.insert(partNr);
    // Room for the end of every unfinished task, this one included.
    endedParts_.reserve(endedParts_.size() + static_cast<size_t>(unfinished_) + 1);
    ++unfinished_;
  }
  try {
    slot->second = std::thread(std::move(task));
  } catch (...) {
    {
      MutexLock lock(mu_);
      --unfinished_;
      waiting_.erase(partNr);
    }
    threads_.erase(slot);
    throw;
  }
}

void TaskCounts::joinEnded() {
  std::vector<int64_t> ended;
  {
    MutexLock lock(mu_);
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

void TaskCounts::gotSlot(int64_t partNr) {
  {
    MutexLock lock(mu_);
    waiting_.erase(partNr);
  }
  changed_.signalAll();
}

void TaskCounts::ended(int64_t partNr) {
  {
    MutexLock lock(mu_);
    --unfinished_;
    // A task that failed before it got a slot waits no more either.
    waiting_.erase(partNr);
    // Room was reserved when the task started.
    endedParts_.push_back(partNr);
  }
  changed_.signalAll();
}

void TaskCounts::waitUntilNoneWaiting() {
  MutexLock lock(mu_);
  while (!waiting_.empty()) changed_.wait(mu_);
}

void TaskCounts::waitUntilAllEnded() {
  MutexLock lock(mu_);
  while (unfinished_ != 0) changed_.wait(mu_);
}

std::optional<LinkWatch::Send> LinkWatch::maySend() {
  MutexLock lock(mu_);
  while (inARow_ > 0 && inARow_ < kDeadLinkEvents && inFlight_ > 0) sendEnded_.wait(mu_);
  if (inARow_ >= kDeadLinkEvents) return std::nullopt;
  ++inFlight_;
  return ++sendsLet_;
}

void LinkWatch::sendEnded(Send send, SendEnd how) {
  MutexLock lock(mu_);
  --inFlight_;
  if (how == SendEnd::kAnswered) inARow_ = 0;
  // A send let go before the last counted event was in flight with it.
  if (how == SendEnd::kLinkDown && send > countedUpTo_) {
    ++inARow_;
    countedUpTo_ = sendsLet_;
  }
  sendEnded_.signalAll();
}

bool LinkWatch::dead() {
  MutexLock lock(mu_);
  return inARow_ >= kDeadLinkEvents;
}

void LinkWatch::partNotSent() {
  MutexLock lock(mu_);
  ++notSent_;
}

int64_t LinkWatch::partsNotSent() {
  MutexLock lock(mu_);
  return notSent_;
}

void FileWatch::hashed(platform::InputFile& file, platform::FileStamp stamp) {
  file_ = &file;
  stamp_ = stamp;
}

Error FileWatch::look() {
  {
    MutexLock lock(mu_);
    if (!found_.ok()) return found_;
  }
  // Asked outside the lock: looks from several parts need not wait on each other.
  Result<platform::FileStamp> now = file_->stamp();
  Error change;
  if (!now) {
    change = now.error();
  } else if (now->size != stamp_.size) {
    change = errorf("its size went from %" PRId64 " to %" PRId64 " bytes", stamp_.size, now->size);
  } else if (now->modified != stamp_.modified) {
    change = Error("its modification time changed");
  } else {
    return Error::OK();
  }
  MutexLock lock(mu_);
  if (found_.ok()) found_ = change;
  return found_;
}

bool FileWatch::changed() {
  MutexLock lock(mu_);
  return !found_.ok();
}

}  // namespace hoistr::upload

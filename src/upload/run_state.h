// RunState is the process-wide state of one upload run that the driver shares
// with its part tasks and its interrupt watcher: the worker slots, the bar pool,
// the whole-file digest, the list of part failures and the count of unfinished
// part tasks. The driver makes it once, on the main thread, and it lives until
// the process ends. fileDigest is written before the first part task starts and
// only read afterwards; every other member guards itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "console/bar_pool.h"
#include "upload/part_buffer.h"

namespace hoistr::upload {

// A counting semaphore of worker slots, for any positive count.
class WorkerSlots {
 public:
  explicit WorkerSlots(int64_t slots) : free_(slots) {}
  // Blocks until a slot is free and takes it.
  void take();
  void giveBack();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int64_t free_;
};

// Part failure texts in the order their tasks recorded them.
class PartFailures {
 public:
  void append(std::string text);
  // Read by the driver once every part task has ended.
  std::vector<std::string> all();

 private:
  std::mutex m_;
  std::vector<std::string> texts_;
};

// Part tasks that were started and have not ended, and of them those that still
// wait for a worker slot with their part in memory. The driver waits on both:
// for no waiting part before it reads the next one, and for no unfinished task
// before it looks at the outcomes.
class TaskCounts {
 public:
  // The driver, before it starts a task.
  void started();
  // A task, once it holds its worker slot.
  void gotSlot();
  // A task, as its very last step.
  void ended();
  void waitUntilNoneWaiting();
  void waitUntilAllEnded();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int64_t unfinished_ = 0;
  int64_t waiting_ = 0;
};

struct RunState {
  RunState(int64_t workers, size_t partSize) : semaphore(workers), partStorage(partSize) {}

  WorkerSlots semaphore;
  console::BarPool pbpool;
  std::string fileDigest;
  PartFailures partFailures;
  TaskCounts tasks;
  PartStorage partStorage;
};

}  // namespace hoistr::upload

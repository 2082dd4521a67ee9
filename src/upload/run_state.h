// RunState is the state of one upload run that the driver shares with its part
// tasks: the worker slots, the digests, the list of part failures, the part
// tasks' threads and counts, the link's and the file's watches. The driver makes
// it on its thread; the command that owns it joins every task's thread before it
// lets it go, so it outlives the tasks, which refer to it.
// fileDigest and partDigests are written before the first part task starts and
// only read afterwards; every other member guards itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "platform/file.h"
#include "platform/thread_annotations.h"
#include "upload/events.h"

namespace hoistr::upload {

// A counting semaphore of worker slots, for any positive count.
class WorkerSlots {
 public:
  explicit WorkerSlots(int64_t slots) : free_(slots) {}
  // Blocks until a slot is free and takes it.
  void take() EXCLUDES(mu_);
  // Takes a slot if one is free; false when none is.
  bool tryTake() EXCLUDES(mu_);
  void giveBack() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar freed_;
  int64_t free_ GUARDED_BY(mu_);
};

// Part failures in the order their tasks recorded them.
class PartFailures {
 public:
  void append(PartFailure failure) EXCLUDES(mu_);
  // Read by the driver once every part task has ended.
  std::vector<PartFailure> all() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<PartFailure> failures_ GUARDED_BY(mu_);
};

// Part tasks that were started and have not ended, and of them those that still
// wait for a worker slot with their part in memory. The driver waits on both:
// for no waiting part before it reads the next one, and for no unfinished task
// before it looks at the outcomes. It also owns the tasks' threads, each joined
// once its task has ended, so that ended tasks hold no stack.
class TaskCounts {
 public:
  ~TaskCounts();
  // The driver: starts the task on a thread of its own, counted as unfinished
  // and waiting. Throws std::system_error when no thread can be started; the
  // task is then not counted.
  void start(int64_t partNr, std::function<void()> task) EXCLUDES(mu_);
  // The driver: joins the threads of the tasks that have ended.
  void joinEnded() EXCLUDES(mu_);
  // Joins every task's thread; for a run that ends without waiting for them,
  // before what they use goes away.
  void joinAll();
  // A task, once it holds its worker slot.
  void gotSlot(int64_t partNr) EXCLUDES(mu_);
  // A task, as its very last step.
  void ended(int64_t partNr) EXCLUDES(mu_);
  void waitUntilNoneWaiting() EXCLUDES(mu_);
  void waitUntilAllEnded() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar changed_;
  int64_t unfinished_ GUARDED_BY(mu_) = 0;
  std::set<int64_t> waiting_ GUARDED_BY(mu_);  // parts whose task waits for a slot
  std::vector<int64_t> endedParts_ GUARDED_BY(mu_);
  // The driver's thread alone touches the threads.
  std::map<int64_t, std::thread> threads_;
};

// Whether the link to the service still carries anything. A dead link is
// silence: a send that timed out (connecting timed out, no progress sending)
// counts against it, an answer of any status clears the count, and a refused or
// reset connection (the far end answering: a restart, a deploy) does neither.
// Sends that were in flight together when one of them timed out were cut by the
// same event: it counts once, whatever the number of connections it ended. Once
// kDeadLinkEvents such events came in a row, the link is taken for dead and no
// further part is sent, however many are left: a dead link ends a run of any
// size and worker count in about one stall limit and one connect limit. A
// service that answers, however slowly, is never cut off. Also counts the parts
// whose task then did not send them.
class LinkWatch {
 public:
  enum class SendEnd { kAnswered, kLinkDown, kOther };
  static constexpr int64_t kDeadLinkEvents = 2;

  // A send that maySend let go, numbered in the order they were let go.
  using Send = uint64_t;

  // Before a part's send: none when the link is taken for dead. While time-outs
  // have come in a row, but fewer than the limit, it first waits for a send in
  // flight to end, which tells whether the link still works: on a link that has
  // just died, a new part would otherwise start in the slot of the first part
  // to fail and keep the run waiting out one more time limit of its own.
  std::optional<Send> maySend() EXCLUDES(mu_);
  // A send that maySend let go has ended, so.
  void sendEnded(Send send, SendEnd how) EXCLUDES(mu_);
  bool dead() EXCLUDES(mu_);
  void partNotSent() EXCLUDES(mu_);
  int64_t partsNotSent() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar sendEnded_;
  int64_t inARow_ GUARDED_BY(mu_) = 0;    // time-out events since the last answer
  int64_t inFlight_ GUARDED_BY(mu_) = 0;  // sends between maySend and sendEnded
  Send sendsLet_ GUARDED_BY(mu_) = 0;     // the number of the last send let go
  // Sends up to this number were in flight when the last event was counted.
  Send countedUpTo_ GUARDED_BY(mu_) = 0;
  int64_t notSent_ GUARDED_BY(mu_) = 0;
};

// Whether the file is still what the digest pass hashed: its stamp then against
// its stamp at each look (before each part's send, before the finalization), so
// that a run never reports success for other bytes than those it hashed. Once a
// look has found it changed, or could not tell, every later look says so too.
class FileWatch {
 public:
  // The file as hashed: its stamp taken before the digest pass. Called once,
  // before any look; the file outlives the watch's looks.
  void hashed(platform::InputFile& file, platform::FileStamp stamp);
  // OK while the file's stamp is the one it was hashed with; otherwise what
  // changed ("its size went from N to M bytes", "its modification time changed")
  // or why the stamp could not be had.
  Error look() EXCLUDES(mu_);
  // Whether a look has found a change.
  bool changed() EXCLUDES(mu_);

 private:
  platform::InputFile* file_ = nullptr;
  platform::FileStamp stamp_{};
  Mutex mu_;
  Error found_ GUARDED_BY(mu_);
};

struct RunState {
  explicit RunState(int64_t workers) : semaphore(workers) {}

  WorkerSlots semaphore;
  std::string fileDigest;
  std::vector<std::string> partDigests;  // part n's at n - 1
  PartFailures partFailures;
  TaskCounts tasks;
  LinkWatch link;
  FileWatch file;
};

}  // namespace hoistr::upload

// The upload driver runs one upload on the caller's thread, phase by phase: the
// existence check, the whole-file digest, the resume record, the parts, and the
// finalization or the record of what went up. It reports every step to the
// events and returns the exit status; it never ends the process. Part tasks run
// on threads of their own (part_task.h) and share the run's state (run_state.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/file.h"
#include "service/endpoint.h"
#include "service/service.h"
#include "service/transport.h"
#include "upload/context.h"
#include "upload/events.h"
#include "upload/run_state.h"
#include "upload/upload_cmd.h"

namespace hoistr::upload {

// The existence check, asked on a thread of its own from construction on, while
// the driver opens and hashes the file. Nothing of the run is shown before it
// has answered.
class ExistenceCheck {
 public:
  ExistenceCheck(service::Transport& transport, const service::Endpoint& endpoint);
  ExistenceCheck(const ExistenceCheck&) = delete;
  ExistenceCheck& operator=(const ExistenceCheck&) = delete;

  // Whether the answer is in; from any thread, cheap.
  bool answered() const { return answered_.load(std::memory_order_acquire); }
  // Once answered: whether the check threw instead of answering.
  bool threw() const { return failure_ != nullptr; }
  // The answer, waiting for it; what the check threw is thrown here.
  const service::ExistsOutcome& outcome();

 private:
  service::ExistsOutcome outcome_;
  std::exception_ptr failure_;
  std::atomic<bool> answered_{false};
  std::jthread thread_;  // last: it ends before the fields it writes go
};

class Driver {
 public:
  Driver(UploadCmd& cmd, RunState& run, Context& context, UploadEvents& events)
      : cmd_(cmd), run_(run), context_(context), events_(events) {}

  // 0 after a finalized upload, 1 otherwise.
  int run();

 private:
  // How the part phase ended.
  struct PartsEnd {
    enum Kind { AllStarted, OutOfResources, Unreachable, FileChanged } kind = AllStarted;
    int64_t partNr = 0;        // OutOfResources, Unreachable: the first part not started
    std::string whatRanOut{};  // "memory" or "threads"
    int64_t notStarted = 0;    // Unreachable: the parts from partNr on that the record lacks
  };

  // Shows the run's start once the check has answered: the banner when the
  // upload exists, the not-exist lines otherwise. Whether it exists.
  bool showStart(ExistenceCheck& check);
  // Takes the opened file (or why it did not open) and computes its digests into
  // the run while the check waits for its answer; the file's size, none when the
  // run ends here.
  std::optional<int64_t> digestFile(ExistenceCheck& check,
                                    Result<std::unique_ptr<platform::InputFile>> opened);
  void loadRecord();
  PartsEnd sendParts(int64_t size);
  // Of the parts first to last, those that the record does not hold.
  int64_t unrecordedParts(int64_t first, int64_t last) const;
  // Lists the failed parts; whether there were any.
  bool reportFailures();
  // Stores the resume record, reports it and gives the status of a failed run.
  int storeRecordAndFail();
  int finalize();

  UploadCmd& cmd_;
  RunState& run_;
  Context& context_;
  UploadEvents& events_;
  std::unique_ptr<platform::InputFile> file_;
};

}  // namespace hoistr::upload

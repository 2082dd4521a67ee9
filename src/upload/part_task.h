// A part task carries one part from memory to the upload service. The driver
// starts one per part, on a thread of its own; at most NumWorkers of them hold a
// worker slot at a time. A task touches the command's UploadedParts only through
// its single lookups and stores, and the failure list only through its own lock.
#pragma once

#include <cstdint>
#include <memory>

#include "console/progress_bar.h"
#include "platform/error.h"
#include "service/transport.h"
#include "upload/events.h"
#include "upload/part_buffer.h"
#include "upload/run_state.h"
#include "upload/upload_cmd.h"

namespace hoistr::upload {

// What a part task works with; every reference outlives the task.
struct PartJob {
  UploadCmd& cmd;
  RunState& run;
  service::Transport& transport;
  UploadEvents& events;
  int64_t partNr = 0;
  int64_t partSize = 0;
};

// Makes the part's bar, uploads the part and records the outcome: the record in
// UploadedParts, or a failure text in the run's failure list. Ends the part's
// bar and tells the driver that it ended, on every way out.
void partTask(const PartJob& job, PartBuffer part);

// Takes a worker slot, hashes the part, and either skips it (its key and number
// are recorded already) or sends it. The record to store, or the error that the
// failure text is made from. The slot is given back on every way out, after the
// part's bytes are released.
Result<Part> uploadPart(const PartJob& job, PartBuffer part,
                        const std::shared_ptr<console::ProgressBar>& bar);

}  // namespace hoistr::upload

// A part task carries one part from memory to the upload service. The driver
// starts one per part, on a thread of its own; at most NumWorkers of them hold a
// worker slot at a time. A task touches the command's UploadedParts only under mu,
// for a single lookup or a single store, and the failure list only through its
// own lock.
#pragma once

#include <cstdint>
#include <memory>

#include "console/progress_bar.h"
#include "platform/error.h"
#include "upload/part_buffer.h"
#include "upload/run_state.h"
#include "upload/upload_cmd.h"

namespace hoistr::upload {

// Makes the part's bar, uploads the part and records the outcome: the record in
// UploadedParts, or a failure text in the run's failure list. Finishes the bar
// and tells the driver that it ended, on every way out.
void partTask(UploadCmd& cmd, RunState& run, int64_t partNr, PartBuffer part, int64_t partSize);

// Takes a worker slot, hashes the part, and either skips it (its key and number
// are recorded already) or sends it. The record to store, or the error that the
// failure text is made from. The slot is given back on every way out, after the
// part's bytes are released.
Result<Part> uploadPart(UploadCmd& cmd, RunState& run, int64_t partNr, int64_t partSize,
                        PartBuffer part, const std::shared_ptr<console::ProgressBar>& bar);

}  // namespace hoistr::upload

// A part task carries one part from the file to the upload service. The driver
// starts one per part, on a thread of its own; at most NumWorkers of them hold a
// worker slot at a time. The part's digest is known from the digest pass; its
// bytes are read from the file as the connection takes them. A task touches the
// command's UploadedParts only through its single lookups and stores, and the
// failure list only through its own lock. It tells the events what becomes of
// its part, from its own thread.
#pragma once

#include <cstdint>
#include <expected>

#include "platform/file.h"
#include "service/transport.h"
#include "upload/events.h"
#include "upload/run_state.h"
#include "upload/upload_cmd.h"

namespace hoistr::upload {

// What a part task works with; every reference outlives the task.
struct PartJob {
  UploadCmd& cmd;
  RunState& run;
  service::Transport& transport;
  UploadEvents& events;
  platform::InputFile& file;  // read at the part's offset, beside the other parts
  int64_t partNr = 0;
  int64_t partSize = 0;
};

// Uploads the part and records the outcome: the record in UploadedParts, or the
// failure in the run's failure list. Tells the events that the part was queued
// and, on every way out, that it ended.
void partTask(const PartJob& job);

// Takes a worker slot and either skips the part (its key and number are
// recorded already) or sends it. The record to store, or the failure; a failure
// without error when the part was not tried: the service was out of reach by the
// time the slot came, or the file had changed since it was hashed (notTried
// says which). The slot is given back on every way out.
std::expected<Part, PartFailure> uploadPart(const PartJob& job);

}  // namespace hoistr::upload

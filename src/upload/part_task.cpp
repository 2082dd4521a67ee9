#include "upload/part_task.h"

#include <cinttypes>
#include <exception>
#include <new>
#include <optional>

#include "console/progress_reader.h"
#include "platform/strings.h"
#include "service/service.h"
#include "upload/digest.h"
#include "upload/scope_exit.h"

namespace hoistr::upload {

void partTask(const PartJob& job, PartBuffer part) {
  std::shared_ptr<console::ProgressBar> bar;
  Error failure;
  try {
    bar = job.events.partQueued(job.partNr, job.partSize);
    Result<Part> uploaded = uploadPart(job, std::move(part), bar);
    if (uploaded) {
      job.cmd.UploadedParts.store(std::move(*uploaded));
    } else {
      failure = uploaded.error();
    }
  } catch (const std::bad_alloc&) {
    // Out of memory on the way: the part failed like any other, and the run
    // records the others.
    failure = Error("out of memory");
  } catch (const std::exception& e) {
    failure = Error(e.what());
  }
  if (!failure.ok()) {
    try {
      job.run.partFailures.append(
          format("Uploading part %" PRId64 " failed: %s\n", job.partNr, failure.message().c_str()));
    } catch (const std::bad_alloc&) {
      // Not even the text fits: the part is missing from the record all the
      // same, and the service refuses to finalize without it.
    }
  }
  if (bar) job.events.partEnded(job.partNr, *bar);
  job.run.tasks.ended(job.partNr);
}

Result<Part> uploadPart(const PartJob& job, PartBuffer partArg,
                        const std::shared_ptr<console::ProgressBar>& bar) {
  RunState& run = job.run;
  run.semaphore.take();
  run.tasks.gotSlot(job.partNr);
  ScopeExit slot([&] { run.semaphore.giveBack(); });
  // Declared after the slot, so the part's block is back in the part storage
  // before the slot is free again: that keeps the blocks bounded by the worker
  // count, and the driver finds a free block for the part it reads next.
  PartBuffer part = std::move(partArg);

  Part prepared{job.cmd.settings().UploadID, run.fileDigest, job.partNr, ""};
  job.events.partActive(job.partNr, bar);

  UploadBuffer upload;
  auto scratch = console::newPlainBar(job.partSize);
  PassThroughReader passThrough(part, upload);
  Result<std::string> digest = computeDigest(passThrough, *scratch);
  if (!digest) {
    job.events.partEnded(job.partNr, *bar);
    return fail(errorf("Failed to compute part digest: %s", digest.error().message().c_str()));
  }
  prepared.Digest = *digest;

  // Parts with equal bytes share a key; a record of another part number says
  // nothing about this one, which is then sent like any other.
  std::optional<Part> found = job.cmd.UploadedParts.find(partKey(prepared));
  if (found && found->PartNr == job.partNr) {
    job.events.partSkipped(job.partNr, *bar);
    return *found;
  }

  console::ProgressReader body(upload, *bar);
  service::PutOutcome sent = service::putPart(job.transport, job.cmd.endpoint(), run.fileDigest,
                                              job.partNr, prepared.Digest, body);
  if (sent.kind == service::PutOutcome::Accepted) return prepared;

  job.events.partFailed(job.partNr, *bar);
  switch (sent.kind) {
    case service::PutOutcome::NotBuilt:
      return fail(errorf("Failed to create HTTP request: %s", sent.text.c_str()));
    case service::PutOutcome::NoResponse:
      return fail(errorf("Failed to get HTTP response: %s", sent.text.c_str()));
    default:
      return fail(errorf("HTTP error: %s", sent.text.c_str()));
  }
}

}  // namespace hoistr::upload

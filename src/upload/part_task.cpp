#include "upload/part_task.h"

#include <cinttypes>
#include <optional>

#include "console/progress_reader.h"
#include "platform/strings.h"
#include "upload/digest.h"
#include "upload/scope_exit.h"
#include "upload/service.h"

namespace hoistr::upload {

void partTask(UploadCmd& cmd, RunState& run, int64_t partNr, PartBuffer part, int64_t partSize) {
  auto bar = console::newProgressBar(format("Part %-4" PRId64, partNr), partSize);
  bar->turnCountersOff();
  ScopeExit done([&] {
    bar->finish();
    run.tasks.ended();
  });

  Result<Part> uploaded = uploadPart(cmd, run, partNr, partSize, std::move(part), bar);
  if (!uploaded) {
    run.partFailures.append(format("Uploading part %" PRId64 " failed: %s\n", partNr,
                                   uploaded.error().message().c_str()));
    return;
  }
  std::string key = partKey(*uploaded);
  std::lock_guard lock(cmd.mu);
  cmd.UploadedParts[key] = std::move(*uploaded);
}

Result<Part> uploadPart(UploadCmd& cmd, RunState& run, int64_t partNr, int64_t partSize,
                        PartBuffer partArg, const std::shared_ptr<console::ProgressBar>& bar) {
  run.semaphore.take();
  run.tasks.gotSlot();
  ScopeExit slot([&] { run.semaphore.giveBack(); });
  // Declared after the slot, so the part's block is back in the part storage
  // before the slot is free again: that keeps the blocks bounded by the worker
  // count, and the driver finds a free block for the part it reads next.
  PartBuffer part = std::move(partArg);

  Part prepared{cmd.UploadID, run.fileDigest, partNr, ""};
  run.pbpool.add(bar);

  UploadBuffer upload;
  auto scratch = console::newPlainBar(partSize);
  PassThroughReader passThrough(part, upload);
  Result<std::string> digest = computeDigest(passThrough, *scratch);
  if (!digest) {
    bar->finish();
    return fail(errorf("Failed to compute part digest: %s", digest.error().message().c_str()));
  }
  prepared.Digest = *digest;
  std::string key = partKey(prepared);

  std::optional<Part> found;
  {
    std::lock_guard lock(cmd.mu);
    auto it = cmd.UploadedParts.find(key);
    if (it != cmd.UploadedParts.end()) found = it->second;
  }
  // Parts with equal bytes share a key; a record of another part number says
  // nothing about this one, which is then sent like any other.
  if (found && found->PartNr == partNr) {
    bar->setPrefix(format("Part %-4" PRId64 "[SKIPPED] ", partNr));
    bar->setGlyphs("[x>.]");
    bar->finish();
    return *found;
  }

  console::ProgressReader body(upload, *bar);
  PutOutcome sent = putPart(cmd, run.fileDigest, partNr, prepared.Digest, body);
  if (sent.kind == PutOutcome::Accepted) return prepared;

  bar->setPrefix(format("Part %-4" PRId64 "[ERROR] ", partNr));
  switch (sent.kind) {
    case PutOutcome::NotBuilt:
      return fail(errorf("Failed to create HTTP request: %s", sent.text.c_str()));
    case PutOutcome::NoResponse:
      return fail(errorf("Failed to get HTTP response: %s", sent.text.c_str()));
    default:
      return fail(errorf("HTTP error: %s", sent.text.c_str()));
  }
}

}  // namespace hoistr::upload

#include "upload/part_task.h"

#include <exception>
#include <new>
#include <optional>

#include "service/service.h"
#include "upload/digest.h"
#include "upload/progress.h"
#include "upload/scope_exit.h"

namespace hoistr::upload {

namespace {

// The part's body as the HTTP client takes it, told to the events.
class SentBytes final : public ProgressSink {
 public:
  SentBytes(UploadEvents& events, int64_t partNr) : events_(events), partNr_(partNr) {}
  void add(int64_t bytes) override { events_.partSent(partNr_, bytes); }

 private:
  UploadEvents& events_;
  const int64_t partNr_;
};

}  // namespace

void partTask(const PartJob& job, PartBuffer part) {
  std::optional<PartFailure> failure;
  try {
    job.events.partQueued(job.partNr, job.partSize);
    std::expected<Part, PartFailure> uploaded = uploadPart(job, std::move(part));
    if (uploaded) {
      job.cmd.UploadedParts.store(std::move(*uploaded));
    } else {
      failure = std::move(uploaded.error());
    }
  } catch (const std::bad_alloc&) {
    // Out of memory on the way: the part failed like any other, and the run
    // records the others.
    failure = PartFailure{job.partNr, Error("out of memory")};
  } catch (const std::exception& e) {
    failure = PartFailure{job.partNr, Error(e.what())};
  }
  if (failure && failure->error.ok()) {
    job.run.link.partNotSent();  // the service could not be reached: not tried
  } else if (failure) {
    try {
      job.run.partFailures.append(*failure);
      job.events.partFailed(*failure);
    } catch (const std::bad_alloc&) {
      // Not even the failure fits: the part is missing from the record all the
      // same, and the service refuses to finalize without it.
    }
  }
  job.events.partEnded(job.partNr);
  job.run.tasks.ended(job.partNr);
}

std::expected<Part, PartFailure> uploadPart(const PartJob& job, PartBuffer partArg) {
  RunState& run = job.run;
  // The part's hashing moves no bar: its progress is that of the send.
  UploadBuffer hashedBody;
  std::optional<Result<std::string>> digest;
  auto hash = [&] {
    PartBuffer part = std::move(partArg);
    NoProgress hashed;
    PassThroughReader passThrough(part, hashedBody);
    digest = computeDigest(passThrough, hashed);
  };
  // A part that has to wait for a worker slot is hashed meanwhile, so that its
  // request goes out the moment a slot frees: the link does not wait for the
  // digest. The driver reads the next part once this one has its slot.
  if (!run.semaphore.tryTake()) {
    hash();
    run.semaphore.take();
  }
  run.tasks.gotSlot(job.partNr);
  ScopeExit slot([&] { run.semaphore.giveBack(); });
  // Declared after the slot, so the part's block is back in the part storage
  // before the slot is free again: that keeps the blocks bounded by the worker
  // count, and the driver finds a free block for the part it reads next.
  if (!digest) hash();
  UploadBuffer upload = std::move(hashedBody);

  Part prepared{job.cmd.settings().UploadID, run.fileDigest, job.partNr, ""};
  job.events.partActive(job.partNr);
  if (!*digest) {
    return std::unexpected(PartFailure{
        job.partNr,
        errorf("Failed to compute part digest: %s", digest->error().message().c_str())});
  }
  prepared.Digest = **digest;

  // Parts with equal bytes share a key; a record of another part number says
  // nothing about this one, which is then sent like any other.
  std::optional<Part> found = job.cmd.UploadedParts.find(partKey(prepared));
  if (found && found->PartNr == job.partNr) {
    job.events.partSkipped(job.partNr);
    return *found;
  }

  // With the service out of reach the part is not even tried: it would only
  // wait out the same time limits as the parts before it.
  if (!run.link.maySend()) return std::unexpected(PartFailure{job.partNr, Error::OK()});
  // Told on every way out, before the slot is free for the next part.
  LinkWatch::SendEnd sendEnd = LinkWatch::SendEnd::kOther;
  ScopeExit sendEnded([&] { run.link.sendEnded(sendEnd); });
  SentBytes sentBytes(job.events, job.partNr);
  ProgressReader body(upload, sentBytes);
  service::PutOutcome sent = service::putPart(job.transport, job.cmd.endpoint(), run.fileDigest,
                                              job.partNr, prepared.Digest, body);
  if (sent.kind == service::PutOutcome::Accepted || sent.kind == service::PutOutcome::OtherStatus) {
    sendEnd = LinkWatch::SendEnd::kAnswered;
  } else if (sent.unreachable) {
    sendEnd = LinkWatch::SendEnd::kUnreachable;
  }
  Error error;
  switch (sent.kind) {
    case service::PutOutcome::Accepted:
      return prepared;
    case service::PutOutcome::NotBuilt:
      error = errorf("Failed to create HTTP request: %s", sent.text.c_str());
      break;
    case service::PutOutcome::NoResponse:
      error = errorf("Failed to get HTTP response: %s", sent.text.c_str());
      break;
    case service::PutOutcome::OtherStatus:
      error = errorf("HTTP error: %s", sent.text.c_str());
      break;
  }
  return std::unexpected(PartFailure{job.partNr, std::move(error), true, sent.unreachable});
}

}  // namespace hoistr::upload

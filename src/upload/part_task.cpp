#include "upload/part_task.h"

#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "service/service.h"
#include "upload/part_reader.h"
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

void partTask(const PartJob& job) {
  std::optional<PartFailure> failure;
  try {
    job.events.partQueued(job.partNr, job.partSize);
    std::expected<Part, PartFailure> uploaded = uploadPart(job);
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
    // Not tried: the driver tells why once for all such parts.
    if (failure->notTried == PartFailure::NotTried::kLinkDead) job.run.link.partNotSent();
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

std::expected<Part, PartFailure> uploadPart(const PartJob& job) {
  RunState& run = job.run;
  run.semaphore.take();
  run.tasks.gotSlot(job.partNr);
  ScopeExit slot([&] { run.semaphore.giveBack(); });

  Part prepared{job.cmd.settings().UploadID, run.fileDigest, job.partNr, ""};
  // The part's bar is shown once the part goes: while a send waits for room on
  // the link it is shown as a part that waits for a worker is, not as a stalled
  // connection at 0.00 %.
  bool shown = false;
  auto show = [&] {
    if (!std::exchange(shown, true)) job.events.partActive(job.partNr);
  };
  if (job.partNr < 1 || std::cmp_greater(job.partNr, run.partDigests.size())) {
    show();
    return std::unexpected(PartFailure{
        job.partNr, Error("Failed to compute part digest: the digest pass did not reach it")});
  }
  prepared.Digest = run.partDigests[static_cast<size_t>(job.partNr - 1)];

  // Parts with equal bytes share a key; a record of another part number says
  // nothing about this one, which is then sent like any other.
  std::optional<Part> found = job.cmd.UploadedParts.find(partKey(prepared));
  if (found && found->PartNr == job.partNr) {
    show();
    job.events.partSkipped(job.partNr);
    return *found;
  }

  // With the service out of reach the part is not even tried: it would only
  // wait out the same time limits as the parts before it.
  std::optional<LinkWatch::Send> send = run.link.maySend();
  if (!send) return std::unexpected(PartFailure{job.partNr, Error::OK()});
  // Told on every way out, before the slot is free for the next part.
  LinkWatch::SendEnd sendEnd = LinkWatch::SendEnd::kOther;
  ScopeExit sendEnded([&] { run.link.sendEnded(*send, sendEnd); });
  // A file that changed since it was hashed is not sent on: its bytes would go
  // under the digest of other bytes. Looked at right before the send (maySend
  // may have waited) and again once it is taken (the file may have changed while
  // it went), so that no part sent from a changed file is recorded.
  const PartFailure fileChanged{job.partNr, Error::OK(), false, false,
                                PartFailure::NotTried::kFileChanged};
  if (!run.file.look().ok()) return std::unexpected(fileChanged);
  SentBytes sentBytes(job.events, job.partNr);
  PartReader part(job.file, (job.partNr - 1) * kPartSize, job.partSize);
  ProgressReader body(part, sentBytes);
  service::PutOutcome sent = service::putPart(job.transport, job.cmd.endpoint(), run.fileDigest,
                                              job.partNr, prepared.Digest, body, show);
  show();  // a send that failed before it took a connection shows its bar all the same
  if (sent.kind == service::PutOutcome::Accepted || sent.kind == service::PutOutcome::OtherStatus) {
    sendEnd = LinkWatch::SendEnd::kAnswered;
  } else if (sent.linkDown) {
    sendEnd = LinkWatch::SendEnd::kLinkDown;
  }
  Error error;
  switch (sent.kind) {
    case service::PutOutcome::Accepted:
      if (!run.file.look().ok()) return std::unexpected(fileChanged);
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
  return std::unexpected(PartFailure{job.partNr, std::move(error), true, sent.linkDown});
}

}  // namespace hoistr::upload

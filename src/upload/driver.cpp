#include "upload/driver.h"

#include <cmath>
#include <exception>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "service/service.h"
#include "upload/digest.h"
#include "upload/part_task.h"
#include "upload/progress.h"
#include "upload/record.h"

namespace hoistr::upload {

namespace {

// Thrown out of the digest pass once the existence check has said no, or failed:
// the file is not hashed for an upload that is not there.
struct UploadNotThere {};

// The whole-file digest's bytes as they are hashed, told to the events. The pass
// starts before the existence check has answered, unseen: until then its bytes
// are only counted. The first count after the answer shows the run's start
// (the banner and the bar, with the bytes hashed so far), or, when the upload
// is not there, ends the pass.
class HashedBytes final : public ProgressSink {
 public:
  HashedBytes(UploadEvents& events, const ExistenceCheck& check, std::function<bool()> showStart)
      : events_(events), check_(check), showStart_(std::move(showStart)) {}

  void add(int64_t bytes) override {
    if (shown_ == Shown::kYes) {
      events_.fileHashed(bytes);
      return;
    }
    unshown_ += bytes;
    if (shown_ != Shown::kNotYet || !check_.answered()) return;
    // What the check threw is thrown on once the pass is out of the way.
    if (check_.threw() || !show()) throw UploadNotThere{};
  }

  // Shows the run's start and the bytes hashed so far, once; whether the upload
  // exists (false: the not-exist lines are out, nothing of the digest).
  bool show() {
    if (shown_ == Shown::kNotYet) {
      shown_ = showStart_() ? Shown::kYes : Shown::kNever;
      if (shown_ == Shown::kYes && unshown_ > 0) events_.fileHashed(unshown_);
    }
    return shown_ == Shown::kYes;
  }

 private:
  enum class Shown { kNotYet, kYes, kNever };
  UploadEvents& events_;
  const ExistenceCheck& check_;
  std::function<bool()> showStart_;
  Shown shown_ = Shown::kNotYet;
  int64_t unshown_ = 0;
};

}  // namespace

UploadCmd::UploadCmd(UploadSettings settings)
    : settings_(std::move(settings)),
      endpoint_{settings_.ApiURL, settings_.UploadID, settings_.Filepath} {}

UploadCmd::~UploadCmd() {
  if (run_) run_->tasks.joinAll();
}

int UploadCmd::Execute(Context& context, UploadEvents& events) {
  run_ = std::make_shared<RunState>(settings_.NumWorkers);
  return Driver(*this, *run_, context, events).run();
}

ExistenceCheck::ExistenceCheck(service::Transport& transport, const service::Endpoint& endpoint) {
  auto ask = [this, &transport, &endpoint] {
    try {
      outcome_ = service::uploadExists(transport, endpoint);
    } catch (...) {
      failure_ = std::current_exception();
    }
    answered_.store(true, std::memory_order_release);
  };
  try {
    thread_ = std::jthread(ask);
  } catch (const std::system_error&) {
    ask();  // no thread to spare: the check comes first, as the only thing going on
  }
}

const service::ExistsOutcome& ExistenceCheck::outcome() {
  if (thread_.joinable()) thread_.join();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return outcome_;
}

int Driver::run() {
  // A path that names no regular file (a directory, a device, a FIFO) ends the
  // run at once: no request goes out for it. The file is opened before the
  // check's request for that.
  Result<std::unique_ptr<platform::InputFile>> opened =
      context_.files.openForReading(cmd_.settings().Filepath);
  if (!opened && opened.error().kind() == ErrorKind::kNotRegularFile) {
    events_.fileNotOpened(opened.error());
    return 1;
  }
  // The existence check's round trips are spent hashing the file: the check
  // still comes first on the wire and in what the run shows.
  ExistenceCheck check(context_.transport, cmd_.endpoint());
  std::optional<int64_t> size = digestFile(check, std::move(opened));
  if (!size) return 1;
  loadRecord();

  PartsEnd end = sendParts(*size);
  // Said at once, while the parts started before it still go: what ran out is
  // news of the run, not of its end.
  if (end.kind == PartsEnd::OutOfResources) events_.partNotStarted(end.partNr, end.whatRanOut);
  run_.tasks.waitUntilAllEnded();
  run_.tasks.joinAll();
  events_.partsEnded();

  if (end.kind == PartsEnd::OutOfResources) {
    reportFailures();
    return storeRecordAndFail();
  }
  bool failed = reportFailures();
  // Parts not sent for want of the service: those never started, and those
  // whose task found it out of reach by the time it had a worker slot.
  int64_t notSent = end.notStarted + run_.link.partsNotSent();
  if (notSent > 0) events_.partsNotSent(notSent);
  // The last look, whatever else failed: a change is said, and the bytes that
  // the service assembles must be those hashed.
  Error changed = run_.file.look();
  if (!changed.ok()) events_.fileChanged(changed);
  if (failed || notSent > 0 || !changed.ok()) return storeRecordAndFail();
  return finalize();
}

bool Driver::showStart(ExistenceCheck& check) {
  const service::ExistsOutcome& exists = check.outcome();
  if (!exists.exists) {
    events_.uploadMissing(cmd_.settings().UploadID, exists.error);
    return false;
  }
  events_.runStarted(cmd_.settings());
  return true;
}

std::optional<int64_t> Driver::digestFile(ExistenceCheck& check,
                                          Result<std::unique_ptr<platform::InputFile>> opened) {
  if (!opened) {
    if (showStart(check)) events_.fileNotOpened(opened.error());
    return std::nullopt;
  }
  file_ = std::move(*opened);
  // Taken before the pass: a write during it shows at the next look.
  Result<platform::FileStamp> stamp = file_->stamp();
  if (!stamp) {
    if (showStart(check)) events_.fileNotSized(stamp.error());
    return std::nullopt;
  }
  const int64_t size = stamp->size;
  run_.file.hashed(*file_, *stamp);

  HashedBytes hashed(events_, check, [&] {
    if (!showStart(check)) return false;
    events_.fileDigestStarted(size);
    return true;
  });
  Result<FileDigests> digests;
  try {
    digests = computeFileDigest(*file_, kPartSize, hashed);
  } catch (const std::bad_alloc&) {
    digests = fail(Error("Failed to compute digest: out of memory"));
  } catch (const UploadNotThere&) {
  }
  // A pass that ended before the check answered shows the start now.
  if (!hashed.show()) return std::nullopt;
  if (!digests) {
    events_.fileDigestFailed(digests.error());
    return std::nullopt;
  }
  // The parts are cut from the size taken before the pass: a file that changed
  // meanwhile has digests of other bytes than those.
  const auto parts = static_cast<size_t>((size + kPartSize - 1) / kPartSize);
  Error changed = run_.file.look();
  if (changed.ok() && digests->parts.size() != parts) {
    changed = errorf("it held %zu parts instead of %zu", digests->parts.size(), parts);
  }
  if (!changed.ok()) {
    events_.fileDigestFailed(
        errorf("Failed to compute digest: the file changed while it was hashed: %s",
               changed.message().c_str()));
    return std::nullopt;
  }
  run_.fileDigest = std::move(digests->file);
  run_.partDigests = std::move(digests->parts);
  events_.fileDigestDone(run_.fileDigest);
  return size;
}

void Driver::loadRecord() {
  Error loaded = loadUploadedParts(context_.files, cmd_.settings().UploadID, cmd_.UploadedParts);
  if (!loaded.ok()) events_.recordNotLoaded(loaded);
}

Driver::PartsEnd Driver::sendParts(int64_t size) {
  const auto announcedParts =
      static_cast<int64_t>(std::ceil(static_cast<double>(size) / kPartSize));
  // Armed before the bar pool starts with the announcement and changes the
  // console's mode: an interrupt from then on gives the console back.
  context_.interrupts.arm([&events = events_] { events.interrupted(); });
  events_.partsStarting(announcedParts, cmd_.settings().NumWorkers);

  int64_t partNr = 1;
  for (int64_t offset = 0; offset < size; offset += kPartSize, ++partNr) {
    int64_t partSize = std::min(kPartSize, size - offset);
    // Ahead of the free worker slots by at most one part: NumWorkers + 1 part
    // tasks alive at most, each a thread.
    run_.tasks.waitUntilNoneWaiting();
    run_.tasks.joinEnded();
    if (run_.link.dead()) {
      return {PartsEnd::Unreachable, partNr, "", unrecordedParts(partNr, announcedParts)};
    }
    // The run ends with the line that says so; the parts left are not tried.
    if (run_.file.changed()) return {PartsEnd::FileChanged};
    try {
      PartJob job{cmd_, run_, context_.transport, events_, *file_, partNr, partSize};
      run_.tasks.start(partNr, [job] { partTask(job); });
    } catch (const std::bad_alloc&) {
      return {PartsEnd::OutOfResources, partNr, "memory"};
    } catch (const std::system_error&) {
      return {PartsEnd::OutOfResources, partNr, "threads"};
    }
  }
  return {PartsEnd::AllStarted};
}

int64_t Driver::unrecordedParts(int64_t first, int64_t last) const {
  int64_t count = 0;
  for (int64_t partNr = first; partNr <= last; ++partNr) {
    Part part{cmd_.settings().UploadID, run_.fileDigest, partNr,
              run_.partDigests[static_cast<size_t>(partNr - 1)]};
    std::optional<Part> found = cmd_.UploadedParts.find(partKey(part));
    if (!found || found->PartNr != partNr) ++count;
  }
  return count;
}

bool Driver::reportFailures() {
  std::vector<PartFailure> failures = run_.partFailures.all();
  if (failures.empty()) return false;
  events_.partsFailed(failures);
  return true;
}

int Driver::storeRecordAndFail() {
  auto [name, err] =
      storeUploadedParts(context_.files, cmd_.settings().UploadID, cmd_.UploadedParts);
  if (err.ok()) {
    events_.recordStored(name);
  } else {
    events_.recordNotStored(err);
  }
  return 1;
}

int Driver::finalize() {
  events_.finalizing();
  service::FinalizeOutcome finalized =
      service::finalizeUpload(context_.transport, cmd_.endpoint(), run_.fileDigest);
  switch (finalized.kind) {
    case service::FinalizeOutcome::NoResponse:
      events_.finalizeNoResponse(finalized.text);
      return storeRecordAndFail();
    case service::FinalizeOutcome::Refused:
      events_.finalizeRefused(finalized.text);
      return storeRecordAndFail();
    case service::FinalizeOutcome::Unreadable:
      // The service did finalize: there is nothing left to resume.
      events_.finalizeUnreadable(finalized.text);
      return 1;
    case service::FinalizeOutcome::Finalized:
      break;
  }
  events_.finalized(service::downloadUrl(cmd_.endpoint(), finalized.slug.value_or("")),
                    finalized.token.value_or(""));
  return 0;
}

}  // namespace hoistr::upload

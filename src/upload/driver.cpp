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
#include "upload/part_buffer.h"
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
  run_ = std::make_shared<RunState>(settings_.NumWorkers, kPartSize);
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
  // Part tasks still running are cut off: the process ends without waiting.
  if (end.kind == PartsEnd::ReadFailed) return 1;
  run_.tasks.waitUntilAllEnded();
  run_.tasks.joinAll();
  events_.partsEnded();

  if (end.kind == PartsEnd::OutOfResources) {
    events_.partNotStarted(end.partNr, end.whatRanOut);
    reportFailures();
    return storeRecordAndFail();
  }
  bool failed = reportFailures();
  // Parts not sent for want of the service: those never started, and those
  // whose task found it out of reach by the time it had a worker slot.
  int64_t notSent = end.notStarted + run_.link.partsNotSent();
  if (notSent > 0) events_.partsNotSent(notSent);
  if (failed || notSent > 0) return storeRecordAndFail();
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
  Result<int64_t> size = file_->size();
  if (!size) {
    if (showStart(check)) events_.fileNotSized(size.error());
    return std::nullopt;
  }

  HashedBytes hashed(events_, check, [&] {
    if (!showStart(check)) return false;
    events_.fileDigestStarted(*size);
    return true;
  });
  Result<std::string> digest;
  {
    // Hashing the file keeps one core busy; the blocks of the first parts are
    // mapped meanwhile on another, off the way from the digest to the first part.
    std::jthread preparing = prepareFirstBlocks(*size);
    try {
      digest = computeFileDigest(*file_, hashed);
    } catch (const std::bad_alloc&) {
      digest = fail(Error("Failed to compute digest: out of memory"));
    } catch (const UploadNotThere&) {
    }
  }
  // A pass that ended before the check answered shows the start now.
  if (!hashed.show()) return std::nullopt;
  if (!digest) {
    events_.fileDigestFailed(digest.error());
    return std::nullopt;
  }
  run_.fileDigest = *digest;
  events_.fileDigestDone(run_.fileDigest);
  return *size;
}

std::jthread Driver::prepareFirstBlocks(int64_t size) {
  // The first part's block lies on the way from the digest to the first part sent;
  // the next ones are filled while it is hashed and sent. A few are enough: made
  // all at once, the blocks of many workers would take the memory that their
  // threads and connections need when memory is short.
  constexpr int64_t kPreparedBlocks = 3;
  const int64_t count = std::min(cmd_.settings().NumWorkers, kPreparedBlocks - 1) + 1;
  std::vector<size_t> fills;
  for (int64_t offset = 0; offset < size && std::cmp_less(fills.size(), count);
       offset += kPartSize) {
    fills.push_back(static_cast<size_t>(std::min(kPartSize, size - offset)));
  }
  try {
    return std::jthread(
        [&storage = run_.partStorage, fills = std::move(fills)] { storage.prepare(fills); });
  } catch (const std::system_error&) {
    return {};  // no thread to spare: the parts map their blocks as they come
  }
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
  // The digest pass read the file to its end.
  if (Error rewound = file_->seek(0); !rewound.ok()) {
    events_.partNotRead(errorf("Error reading chunk: %s", rewound.message().c_str()));
    return {PartsEnd::ReadFailed};
  }

  int64_t partNr = 1;
  for (int64_t offset = 0; offset < size; offset += kPartSize, ++partNr) {
    int64_t partSize = std::min(kPartSize, size - offset);
    // Read ahead of the free worker slots by at most one part: NumWorkers + 1
    // parts in memory at most, in blocks that go from part to part.
    run_.tasks.waitUntilNoneWaiting();
    run_.tasks.joinEnded();
    if (run_.link.dead()) {
      return {PartsEnd::Unreachable, partNr, "", announcedParts - partNr + 1};
    }
    try {
      Result<PartBuffer> part = readPart(*file_, partSize, run_.partStorage);
      if (!part) {
        events_.partNotRead(part.error());
        return {PartsEnd::ReadFailed};
      }
      PartJob job{cmd_, run_, context_.transport, events_, partNr, partSize};
      auto buffer = std::make_shared<PartBuffer>(std::move(*part));
      run_.tasks.start(partNr, [job, buffer] { partTask(job, std::move(*buffer)); });
    } catch (const std::bad_alloc&) {
      return {PartsEnd::OutOfResources, partNr, "memory"};
    } catch (const std::system_error&) {
      return {PartsEnd::OutOfResources, partNr, "threads"};
    }
  }
  return {PartsEnd::AllStarted};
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

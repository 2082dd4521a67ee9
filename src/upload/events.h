// UploadEvents is what the upload driver and its part tasks tell about a run as
// it goes: facts, each told once, in numbers and error values; they print nothing
// themselves. The console printer (cli/console_printer.h) turns the events into
// the program's console text and keeps the progress bars; a test can record them
// instead. Methods about one part are called from that part's task thread, several
// parts at once, and the interrupt from the watcher's thread; every other method
// comes from the driver's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "upload/upload_cmd.h"

namespace hoistr::upload {

// A part that did not go up: its number, the error its task ended with, and
// whether that error is the outcome of the part's send (the request was not
// built, no answer came, or the service did not take the part) rather than of a
// step before it.
struct PartFailure {
  int64_t partNr = 0;
  Error error;
  bool inSend = false;
  // The send failed because the link looks down: the service stayed silent past
  // a time limit (connecting timed out, no progress sending), or the network had
  // no way to it.
  bool linkDown = false;
  // A failure without error: the part was not tried, for want of the service (the
  // link was taken for dead) or because the file had changed since it was hashed.
  enum class NotTried { kLinkDead, kFileChanged } notTried = NotTried::kLinkDead;
};

class UploadEvents {
 public:
  virtual ~UploadEvents() = default;

  // The existence check: the service does not know the upload, or (cause set)
  // no answer came.
  virtual void uploadMissing(const std::string& uploadID, const Error& cause) = 0;
  // The upload exists; the file is about to be opened and hashed.
  virtual void runStarted(const UploadSettings& settings) = 0;
  virtual void fileNotOpened(const Error& cause) = 0;
  virtual void fileNotSized(const Error& cause) = 0;

  // The whole-file digest pass: the file's size, the bytes hashed as they go
  // (told often: an implementation must not lock, allocate or wait there), and
  // its end.
  virtual void fileDigestStarted(int64_t size) = 0;
  virtual void fileHashed(int64_t bytes) = 0;
  virtual void fileDigestFailed(const Error& cause) = 0;
  virtual void fileDigestDone(const std::string& digest) = 0;

  // The resume record did not load; the run goes on with the set left.
  virtual void recordNotLoaded(const Error& cause) = 0;

  // The part phase begins: the announcement. The parts are numbered 1 to parts.
  virtual void partsStarting(int64_t parts, int64_t workers) = 0;
  // A part task began, for a part of that many bytes. The events of one part
  // come in this order: queued, active, sent, skipped, failed, ended; each but
  // sent at most once, and all but queued and ended may be left out.
  virtual void partQueued(int64_t partNr, int64_t size) = 0;
  // The part holds a worker slot: it is looked up, then sent.
  virtual void partActive(int64_t partNr) = 0;
  // The HTTP client took that many more bytes of the part's body. Told often,
  // from the part's thread while the request runs: an implementation must not
  // lock, allocate or wait here.
  virtual void partSent(int64_t partNr, int64_t bytes) = 0;
  // The part was recorded as uploaded by an earlier run and is not sent.
  virtual void partSkipped(int64_t partNr) = 0;
  // The part did not go up. The driver lists the failures again in partsFailed.
  virtual void partFailed(const PartFailure& failure) = 0;
  // The part's task is over, whatever its outcome.
  virtual void partEnded(int64_t partNr) = 0;
  // Memory or a thread for part partNr could not be had: no further part is
  // started; told at once, before the parts started before it are waited for
  // (partsEnded comes after).
  virtual void partNotStarted(int64_t partNr, const std::string& whatRanOut) = 0;
  // Every part task has ended.
  virtual void partsEnded() = 0;

  // The failed parts, in the order their tasks recorded them.
  virtual void partsFailed(const std::vector<PartFailure>& failures) = 0;
  // The link was taken for dead (sends timed out in a row, with no answer
  // between them), and this many parts that the record does not hold were then
  // not sent; told after partsFailed.
  virtual void partsNotSent(int64_t count) = 0;
  // The file is not what the digest pass hashed (how: what changed, or why that
  // could not be told): no part is sent from then on and the upload is not
  // finalized. Told after partsFailed and partsNotSent, or before finalizing.
  virtual void fileChanged(const Error& how) = 0;
  // The resume record after a failure: stored under the file name, or not.
  virtual void recordStored(const std::string& fileName) = 0;
  virtual void recordNotStored(const Error& cause) = 0;

  virtual void finalizing() = 0;
  virtual void finalizeNoResponse(const std::string& cause) = 0;
  virtual void finalizeRefused(const std::string& statusText) = 0;
  virtual void finalizeUnreadable(const std::string& cause) = 0;
  virtual void finalized(const std::string& downloadURL, const std::string& token) = 0;

  // The first interrupt or termination request of the part phase; the process
  // ends right after.
  virtual void interrupted() = 0;
};

}  // namespace hoistr::upload

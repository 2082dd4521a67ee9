// UploadCmd is the upload command of one run, and Part the record of one uploaded
// part. The command's parts split by role: the settings, fixed when the front end
// makes the command and read-only afterwards; the set of uploaded parts, which
// guards itself; and the service endpoint that the requests address.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/thread_annotations.h"
#include "service/endpoint.h"

namespace hoistr::upload {

// Every part but the last has exactly this size.
inline constexpr int64_t kPartSize = 52'428'800;

struct Part {
  std::string UploadID;
  std::string FileDigest;  // digest text of the whole file
  int64_t PartNr = 0;      // from 1
  std::string Digest;      // digest text of the part

  bool operator==(const Part&) const = default;
};

// The part key: UploadID, FileDigest and Digest joined with "-". It holds no part
// number, so parts with equal bytes share one key.
std::string partKey(const Part& part);

// The command line's settings of a run.
struct UploadSettings {
  std::string UploadID;
  std::string Filepath;  // as the user wrote it
  std::string ApiURL;    // used unchanged: no slash added or removed
  int64_t NumWorkers = 1;
};

// The recorded parts by part key: loaded from the resume record before any part
// task exists, added to by part tasks, written back after all have ended. Every
// method takes the set's lock for that single access; safe from any thread.
class RecordedParts {
 public:
  // The part recorded under the key, if any.
  std::optional<Part> find(const std::string& key) const EXCLUDES(mu);
  // Records the part under its key, replacing what was there.
  void store(Part part) EXCLUDES(mu);
  // A copy of the whole set.
  std::map<std::string, Part> snapshot() const EXCLUDES(mu);
  // Replaces the whole set.
  void replace(std::map<std::string, Part> parts) EXCLUDES(mu);

 private:
  mutable Mutex mu;
  std::map<std::string, Part> parts_ GUARDED_BY(mu);
};

struct Context;
class UploadEvents;
struct RunState;

class UploadCmd {
 public:
  explicit UploadCmd(UploadSettings settings);
  // Waits for the part tasks of a run that returned while they still ran.
  ~UploadCmd();
  UploadCmd(const UploadCmd&) = delete;
  UploadCmd& operator=(const UploadCmd&) = delete;

  const UploadSettings& settings() const { return settings_; }
  // The upload that the service requests address.
  const service::Endpoint& endpoint() const { return endpoint_; }
  RecordedParts UploadedParts;

  // Runs the upload from the existence check to the finalization, telling the
  // events what happens, and returns the exit status: 0 after a finalized upload,
  // 1 otherwise. After a part that did not read, it returns while part tasks may
  // still run: the process is meant to end then, and the context and events must
  // outlive the command. Once per command, on one thread.
  int Execute(Context& context, UploadEvents& events);

 private:
  const UploadSettings settings_;
  const service::Endpoint endpoint_;
  std::shared_ptr<RunState> run_;
};

}  // namespace hoistr::upload

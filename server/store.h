// Store holds the uploads of one data directory on disk and mirrors each upload
// it has touched in memory. Layout under the data directory:
//
//   uploads/<id>/upload.json                         the UploadRecord
//   uploads/<id>/parts/<file digest>/<n>-<digest>    stored parts
//   uploads/<id>/file                                the final file, once finalized
//   slugs/<slug>                                     the upload ID of a download
//   tmp/                                             files on their way in
//   lock                                             held by the running server
//
// Every change goes through a temporary file in tmp/ and a rename, so a crash
// leaves the old state or the new one; tmp/ is emptied when a store opens.
// Uploads made by `hoistr-server create` while the server runs are found on
// first use. Thread safety: any number of threads may call any method at the
// same time. Each upload has a lock of its own, held for bookkeeping and during
// a finalization, never while a part's body streams in; the map of loaded
// uploads has another lock, never held together with an upload's nor across a
// disk call (an upload met for the first time is read from disk without it).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "disk.h"
#include "error.h"
#include "platform/thread_annotations.h"
#include "sha256.h"
#include "upload_record.h"

namespace hoistr::server {

using hoistr::Mutex;
using hoistr::MutexLock;

// Every part but the last of a file has exactly this size; none is larger.
inline constexpr uint64_t kPartSize = 52428800;
inline constexpr int64_t kMaxPartNumber = 10000000;

// Why a request was refused; the HTTP layer turns it into a status and a JSON body.
enum class Problem {
  kBadRequest,  // 400
  kForbidden,   // 403
  kNotFound,    // 404
  kTimeout,     // 408: the body stalled
  kConflict,    // 409
  kTooLarge,    // 413
  kStorage,     // 500: the disk failed us
};

struct Refusal {
  Problem problem;
  std::string message;
  nlohmann::json details = nlohmann::json::object();  // further members of the answer
  // What only the log is told: the cause of a storage failure names the
  // server's own files, which are none of the client's business.
  std::string logDetail = {};
};

template <typename T>
using Answer = std::expected<T, Refusal>;

// The refusal of a part body larger than the part size.
Refusal partTooLarge();
// The refusal when the disk failed us: its cause goes to the log only.
Refusal storageFailure(const Error& e);

// One part upload as the client asked for it; every field already checked for format.
struct PartRequest {
  std::string uploadId;
  std::string fileDigest;
  std::string filename;
  std::string partDigest;
  int64_t number = 0;
};

// A part's body on its way to a temporary file, hashed as it comes. Bytes beyond
// the part size are no longer written: the file goes at once, and the rest of
// the body is read and dropped (up to a limit) so that the client, still
// sending, reads the refusal instead of a reset connection. Belongs to the one
// request thread that reads the body; removed from disk when dropped unfinished.
class IncomingPart {
 public:
  // Takes the next piece of the body; false when reading should stop.
  bool append(const char* data, size_t size);
  bool tooLarge() const { return received_ > kPartSize; }
  uint64_t received() const { return received_; }
  const PartRequest& request() const { return request_; }

 private:
  friend class Store;
  IncomingPart(PartRequest request, disk::TempFile file)
      : request_(std::move(request)), file_(std::move(file)) {}

  PartRequest request_;
  disk::TempFile file_;
  Sha256 hash_;
  uint64_t received_ = 0;
  Error writeError_;
};

struct StoredPart {
  uint64_t size = 0;
  bool replaced = false;  // an older part with this number and another digest was replaced
};

struct Finalized {
  std::string slug;
  std::string token;
};

struct Download {
  std::string path;
  std::string filename;
  uint64_t size = 0;
};

// Makes a new upload in the data directory (made when missing) and returns its ID.
// Needs no open Store, so `hoistr-server create` works beside a running server.
Result<std::string> createUpload(const std::string& dataDir);

class Store {
 public:
  // Opens the data directory (made when missing), claims it for this process
  // and empties tmp/ of whatever an earlier run left behind.
  static Result<std::unique_ptr<Store>> open(const std::string& dataDir);

  Answer<std::string> create();
  // Whether the upload is finalized; refused when it does not exist.
  Answer<bool> isFinalized(const std::string& uploadId);
  // The refusals that can be told before a part's body is read: an unknown or
  // finalized upload, or a part already stored with this number and digest.
  Answer<void> checkPart(const PartRequest& request);
  // checkPart, then a temporary file for the body.
  Answer<std::unique_ptr<IncomingPart>> beginPart(const PartRequest& request);
  // Checks the complete body's size and digest and stores it under its number.
  Answer<StoredPart> finishPart(std::unique_ptr<IncomingPart> part);
  // Assembles parts 1..N of the file digest into the final file. Answers the
  // same slug and token when the upload is already finalized with this digest.
  Answer<Finalized> finalize(const std::string& uploadId, const std::string& fileDigest);
  // The final file behind a slug, when the token is its access token.
  Answer<Download> download(const std::string& slug, const std::string& token);

 private:
  struct PartFile {
    std::string digest;
    uint64_t size = 0;
  };
  struct Upload {
    Mutex mu;
    UploadRecord record GUARDED_BY(mu);
    // file digest -> part number -> stored part
    std::map<std::string, std::map<int64_t, PartFile>> parts GUARDED_BY(mu);
  };

  Store(std::string dataDir, disk::DirLock lock);

  Answer<std::shared_ptr<Upload>> find(const std::string& uploadId) EXCLUDES(mu_);
  Result<std::shared_ptr<Upload>> load(const std::string& uploadId) EXCLUDES(mu_);
  Result<void> scanParts(Upload& upload) REQUIRES(upload.mu);
  Answer<void> refuseStoredPart(const Upload& upload, const PartRequest& request)
      REQUIRES(upload.mu);
  Answer<Finalized> assemble(Upload& upload, const std::string& fileDigest) REQUIRES(upload.mu);
  Result<void> writeRecord(const UploadRecord& record);

  std::string uploadDir(const std::string& id) const;
  std::string partsDir(const std::string& id) const;
  std::string partPath(const std::string& id, const std::string& fileDigest, int64_t number,
                       const std::string& digest) const;

  const std::string dataDir_;
  const std::string tmpDir_;
  disk::DirLock lock_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Upload>> uploads_ GUARDED_BY(mu_);
};

}  // namespace hoistr::server

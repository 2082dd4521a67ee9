// UploadCmd is the upload command of one run and Part the record of one uploaded
// part. The front end fills the command's settings on the main thread before
// Execute; from then on they are read-only. UploadedParts is filled before any
// part task exists and, while part tasks run, every lookup or store holds mu for
// that single access.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace hoistr::upload {

struct Part {
  std::string UploadID;
  std::string FileDigest;  // digest text of the whole file
  int64_t PartNr = 0;      // from 1
  std::string Digest;      // digest text of the part
};

// The part key: UploadID, FileDigest and Digest joined with "-". It holds no part
// number, so parts with equal bytes share one key.
std::string partKey(const Part& part);

class UploadCmd {
 public:
  std::string UploadID;
  std::string Filepath;  // as the user wrote it
  std::string ApiURL;    // used unchanged: no slash added or removed
  int64_t NumWorkers = 1;
  std::map<std::string, Part> UploadedParts;
  std::mutex mu;

  // Runs the upload from the existence check to the finalization and ends the
  // process with its exit status. Never returns.
  [[noreturn]] void Execute();
};

}  // namespace hoistr::upload

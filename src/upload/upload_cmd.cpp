/*
 * Keeps uploaded parts in a locked map and hands out copies, so no reference outlives the lock.
 */
#include "upload/upload_cmd.h"

namespace hoistr::upload {

std::string partKey(const Part& part) {
  return part.UploadID + "-" + part.FileDigest + "-" + part.Digest;
}

std::optional<Part> RecordedParts::find(const std::string& key) const {
  MutexLock lock(mu);
  auto it = parts_.find(key);
  if (it == parts_.end()) return std::nullopt;
  return it->second;
}

void RecordedParts::store(Part part) {
  // Built first, because the move below takes the strings it reads.
  std::string key = partKey(part);
  MutexLock lock(mu);
  // If parts 2 and 5 have equal bytes, the later store wins, PartNr included.
  parts_[key] = std::move(part);
}

std::map<std::string, Part> RecordedParts::snapshot() const {
  MutexLock lock(mu);
  return parts_;
}

void RecordedParts::replace(std::map<std::string, Part> parts) {
  MutexLock lock(mu);
  parts_ = std::move(parts);
}

}  // namespace hoistr::upload

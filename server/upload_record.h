// UploadRecord is the metadata of one upload as its upload.json file holds it:
// when it was made, the file name given with each file digest's parts, and,
// once finalized, the final file's digest, name, size, slug and token. Plain
// value; the functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace hoistr::server {

struct FinalFile {
  std::string fileDigest;
  std::string filename;
  uint64_t size = 0;
  std::string slug;
  std::string token;
};

struct UploadRecord {
  std::string id;
  std::string created;                           // UTC time, ISO 8601
  std::map<std::string, std::string> filenames;  // file digest -> file name sent with its parts
  std::optional<FinalFile> finalized;
};

// The record as compact JSON. Text that is not valid UTF-8 (a file name made of
// other bytes) is stored with each bad sequence replaced by U+FFFD.
std::string encodeRecord(const UploadRecord& record);
// The record from its JSON, or what is wrong with it.
Result<UploadRecord> decodeRecord(std::string_view json);

// The current time in UTC as 2006-01-02T15:04:05Z.
std::string utcNow();

}  // namespace hoistr::server

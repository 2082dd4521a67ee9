/*
 * Moves the set of recorded parts between memory and one JSON file named after the upload ID.
 * Loading checks for the file, reads it whole and decodes it, with a message prefix for each step
 * that can fail; storing encodes a snapshot and replaces the file. Both take the name from
 * recordFileName, so the same ID finds its record again.
 */
#include "upload/record.h"

#include "platform/file_names.h"

namespace hoistr::upload {

std::string recordFileName(const std::string& uploadID) {
  std::string name = uploadID;
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') c = '_';
  }
  // The suffix is added first, so that the platform's rule judges the complete name.
  return platform::regularFileName(name + ".json");
}

Error loadUploadedParts(platform::FileSystem& files, const std::string& uploadID,
                        RecordedParts& into) {
  std::string name = recordFileName(uploadID);
  std::map<std::string, Part> parts;
  Error err;
  if (Result<bool> exists = files.exists(name); !exists) {
    err = errorf("failed to check metadata file: %s", exists.error().message().c_str());
  } else if (*exists) {
    if (Result<std::string> content = files.readWholeFile(name); !content) {
      err = errorf("failed to load metadata file: %s", content.error().message().c_str());
    } else if (auto decoded = decodeRecord(*content); !decoded) {
      err = errorf("failed to parse metadata: %s", decoded.error().message().c_str());
    } else {
      parts = std::move(*decoded);
    }
  }
  // Reached on every path, so parts held before the call do not outlive a missing or unusable
  // record.
  into.replace(std::move(parts));
  return err;
}

std::pair<std::string, Error> storeUploadedParts(platform::FileSystem& files,
                                                 const std::string& uploadID,
                                                 const RecordedParts& parts) {
  std::string name = recordFileName(uploadID);
  // Every value is a text or an integer, so forming the content cannot fail.
  std::string content = encodeRecord(parts.snapshot());
  if (Error err = files.replaceFile(name, content); !err.ok()) {
    return {name, errorf("failed to store metadata: %s", err.message().c_str())};
  }
  return {name, Error::OK()};
}

}  // namespace hoistr::upload

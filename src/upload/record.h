// The resume record's file: "<upload ID>.json" in the working directory, which
// holds the recorded parts (UploadedParts) so that a failed run can be resumed.
// It is replaced in one step, so that an end of the process during the write
// leaves the earlier record whole. Nothing here prints or ends the process; the
// driver reports what happened.
//
// loadUploadedParts runs on the driver's thread before any part task exists;
// storeUploadedParts after every part task has ended.
#pragma once

#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/file_system.h"
#include "upload/record_codec.h"
#include "upload/upload_cmd.h"

namespace hoistr::upload {

// "%s.json" with the upload ID. So that the record is always one regular file in
// the working directory, each '/', '\\', ':' and NUL of the ID is replaced by '_' in
// the name, and on Windows the name is made one that Windows keeps as a file
// (platform::regularFileName: "AUX" gives "_AUX.json", "a?b" gives "a_b.json");
// every other ID is used as it is ("." gives "..json").
std::string recordFileName(const std::string& uploadID);

// Fills the set from the upload's record; without a record file the set is empty
// and there is no error. On any failure the set is empty and the error is one of
// "failed to check metadata file: %s", "failed to load metadata file: %s",
// "failed to parse metadata: %s".
Error loadUploadedParts(platform::FileSystem& files, const std::string& uploadID,
                        RecordedParts& parts);

// Writes the set to the upload's record, replacing it in one step. Gives the file
// name, and "failed to store metadata: %s" when the record could not be written;
// the earlier record then stays as it was.
std::pair<std::string, Error> storeUploadedParts(platform::FileSystem& files,
                                                 const std::string& uploadID,
                                                 const RecordedParts& parts);

}  // namespace hoistr::upload

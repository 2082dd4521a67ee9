// The resume record: the set of recorded parts (UploadedParts) kept in the file
// "<upload ID>.json" in the working directory, so that a failed run can be resumed.
// It is written as one compact JSON object of our own exact form, replaced in one
// step so that an end of the process during the write leaves the earlier record
// whole, and read back with a JSON reader.
//
// loadUploadedParts runs on the driver's thread before any part task exists;
// storeUploadedParts and storeUploadProgressAndExit run on the driver's thread
// after every part task has ended. They take mu while they touch UploadedParts.
// The functions without a command are pure and safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "upload/upload_cmd.h"

namespace hoistr::upload {

// "%s.json" with the upload ID. So that the record is always one file in the working
// directory, each '/', '\\', ':' and NUL of the ID, and a whole ID of "." or "..",
// is replaced by '_' in the name; every other ID is used as it is.
std::string recordFileName(const std::string& uploadID);

// The record's exact written form: one JSON object without white space, members
// in byte order of their keys, each a Part with UploadID, FileDigest, PartNr and
// Digest in this order. Strings escape '"' and '\\', use \b \f \n \r \t, \u00XX
// for other control bytes, \u003c \u003e \u0026 for < > &, \u2028 and \u2029, and
// \ufffd for each byte that is not part of valid UTF-8; all else is written as is.
std::string encodeRecord(const std::map<std::string, Part>& parts);

// The set a record's content describes: one JSON value with only white space
// around it, an object (or null for the empty set) whose members are parts. A
// later duplicate member wins; fields are matched by exact name, else without
// regard to case; absent or null fields stay empty. On failure the JSON reader's
// message or a description of the member of the wrong type.
Result<std::map<std::string, Part>> decodeRecord(std::string_view content);

// Fills cmd.UploadedParts from the record; without a record file the set is empty
// and there is no error. On any failure the set is empty and the error is one of
// "failed to check metadata file: %s", "failed to load metadata file: %s",
// "failed to parse metadata: %s".
Error loadUploadedParts(UploadCmd& cmd);

// Writes cmd.UploadedParts to the record, replacing it in one step. Gives the file
// name, and "failed to store metadata: %s" when the record could not be written;
// the earlier record then stays as it was.
std::pair<std::string, Error> storeUploadedParts(UploadCmd& cmd);

// Stores the record, tells the user where it went and to run the command again
// (or that storing failed), and ends the process with status 1.
[[noreturn]] void storeUploadProgressAndExit(UploadCmd& cmd);

}  // namespace hoistr::upload

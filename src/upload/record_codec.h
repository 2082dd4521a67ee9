// The resume record's content: the set of recorded parts as one compact JSON
// object of our own exact form, and the set read back from such a text with a
// JSON reader. Pure functions, safe from any thread; the file that holds the
// record is record.h's business.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "upload/upload_cmd.h"

namespace hoistr::upload {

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

}  // namespace hoistr::upload

// Fuzz target: the resume record reader. The input is a record's content. A set
// that reads well is written again, and the written form reads back as the same
// set and is written the same way. The input also makes one part of arbitrary
// bytes (its NUL-separated pieces), which must read back with only the bytes
// that are not valid UTF-8 replaced.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "check.h"
#include "upload/record_codec.h"

namespace {

using hoistr::fuzz::check;
using hoistr::fuzz::isValidUtf8;
using hoistr::fuzz::replaceInvalidUtf8;
using hoistr::upload::Part;
using Parts = std::map<std::string, Part>;

bool samePart(const Part& a, const Part& b) {
  return a.UploadID == b.UploadID && a.FileDigest == b.FileDigest && a.PartNr == b.PartNr &&
         a.Digest == b.Digest;
}

bool sameParts(const Parts& a, const Parts& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !samePart(i->second, j->second)) return false;
  }
  return true;
}

// The written form is plain: no bytes below 0x20 (DEL is not escaped), none of
// < > &, valid UTF-8.
void checkWrittenForm(const std::string& written) {
  check(written.size() >= 2 && written.front() == '{' && written.back() == '}',
        "the record is one object", written);
  for (unsigned char c : written) {
    check(c >= 0x20 && c != '<' && c != '>' && c != '&',
          "the record has no bytes below 0x20 and no < > &", written);
  }
  check(isValidUtf8(written), "the record is valid UTF-8", written);
  check(written.find("\xe2\x80\xa8") == std::string::npos &&
            written.find("\xe2\x80\xa9") == std::string::npos,
        "the record has no raw line or paragraph separator", written);
}

void checkRoundTrip(const Parts& parts) {
  std::string written = hoistr::upload::encodeRecord(parts);
  checkWrittenForm(written);
  auto reread = hoistr::upload::decodeRecord(written);
  check(reread.has_value(), "a written record reads back", written);
  check(sameParts(*reread, parts), "a written record reads back as the same set", written);
  check(hoistr::upload::encodeRecord(*reread) == written, "writing is repeatable", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto decoded = hoistr::upload::decodeRecord(input);
  if (decoded) {
    // The reader takes only valid UTF-8, so the set is written without loss.
    checkRoundTrip(*decoded);
  } else {
    check(!decoded.error().ok() && !decoded.error().message().empty(),
          "a rejected record has a message");
  }

  // A part of arbitrary bytes, as the program would record it from its inputs.
  std::vector<std::string> pieces = hoistr::fuzz::splitAtNul(input, 4);
  Part part{pieces[1], pieces[2], 0, pieces[3]};
  if (size >= 8) std::memcpy(&part.PartNr, data + size - 8, sizeof part.PartNr);
  Parts made{{pieces[0], part}, {pieces[0] + "-2", Part{}}};
  std::string written = hoistr::upload::encodeRecord(made);
  checkWrittenForm(written);
  auto reread = hoistr::upload::decodeRecord(written);
  check(reread.has_value(), "a written record reads back", written);
  Parts expected;
  for (const auto& [key, p] : made) {
    expected[replaceInvalidUtf8(key)] =
        Part{replaceInvalidUtf8(p.UploadID), replaceInvalidUtf8(p.FileDigest), p.PartNr,
             replaceInvalidUtf8(p.Digest)};
  }
  check(sameParts(*reread, expected), "a written record keeps every valid character", written);
  return 0;
}

// The URL texts of the three service requests, built from the endpoint.
// The base URL is joined as it is (no slash added or removed, nothing escaped);
// only the upload ID and the query values are encoded. Pure functions, safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/endpoint.h"

namespace hoistr::service {

// The last element of a path by the rules of Windows paths, where "\" and "/"
// both separate elements and a leading volume (C:, \\server\share, \\.\device)
// is not an element: "C:\a\b.bin\" gives "b.bin", "" gives ".", "\\" gives "\".
std::string windowsBaseName(std::string_view path);

// One query name or value encoded byte by byte: letters, digits and "-._~" stay,
// a space becomes "+", every other byte "%XX" with upper-case hexadecimal digits.
std::string queryEscape(std::string_view text);

// The upload ID as one path segment. An ordinary ID (letters, digits, "-._~",
// other than "." and "..") stays as it is; any other ID has each byte outside
// that set, and the dots of "." and "..", percent-encoded, so that every request
// still addresses the upload's own path.
std::string uploadIdSegment(std::string_view uploadId);

// ApiURL "/api/uploads/" ID: the existence check.
std::string existsUrl(const Endpoint& endpoint);
// ApiURL "/api/uploads/" ID "?" query: the part upload, the query ordered by name.
std::string putUrl(const Endpoint& endpoint, std::string_view fileDigest, int64_t partNr,
                   std::string_view partDigest);
// ApiURL "/api/uploads/" ID "/" fileDigest "/_finalize": the finalization.
std::string finalizeUrl(const Endpoint& endpoint, std::string_view fileDigest);

}  // namespace hoistr::service

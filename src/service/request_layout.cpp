/*
 * Builds the URLs for one upload and the file name sent along with a part. All of them start from
 * the same base, to which putUrl adds a query and finalizeUrl further path elements. The Windows
 * path is taken apart by plain text rules, without asking the system, so the result is the same on
 * every platform.
 */
#include "service/request_layout.h"

#include "platform/ascii.h"
#include "platform/strings.h"

namespace hoistr::service {
namespace {

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

bool isUnreserved(char c) {
  return isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Splits off the text up to the next separator: (element, rest, found).
struct Cut {
  // Both are views into the path given to cutPath and are valid only as long as its text.
  std::string_view element, rest;
  bool found;
};
Cut cutPath(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (isSeparator(path[i])) return {path.substr(0, i), path.substr(i + 1), true};
  }
  return {path, {}, false};
}

// Length of the volume at the start of a Windows path: "C:", "\\server\share",
// "\\.\device", "\\?\device" or "\\.\UNC\server\share".
size_t volumeNameLength(std::string_view path) {
  if (path.size() < 2) return 0;
  if (path[1] == ':') return 2;
  if (!isSeparator(path[0]) || !isSeparator(path[1])) return 0;
  Cut first = cutPath(path.substr(2));
  Cut second = cutPath(first.rest);
  if (!second.found) return path.size();
  std::string_view rest = second.rest;
  if (first.element != "." && first.element != "?") {
    // The 1 is the separator after the share, which does not belong to the volume:
    // "\\srv\share\a.txt" has 17 characters, and 17 - 5 - 1 leaves the 11 of "\\srv\share".
    return path.size() - rest.size() - 1;  // \\server\share
  }
  // In this form server and share follow "UNC", so two more elements belong to the volume.
  if (equalsIgnoringAsciiCase(second.element, "UNC")) {
    Cut host = cutPath(rest);
    Cut share = cutPath(host.rest);
    if (!share.found) return path.size();
    rest = share.rest;
  }
  return path.size() - rest.size() - 1;
}

std::string base(const Endpoint& endpoint) {
  return endpoint.ApiURL + "/api/uploads/" + uploadIdSegment(endpoint.UploadID);
}

}  // namespace

std::string windowsBaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  // Trailing separators are gone by now, so "C:\dir\" gives "dir", while "C:\" is reduced to "C:",
  // loses its volume and ends as "\". Removing the volume also turns "C:a.txt" into "a.txt".
  path.remove_prefix(volumeNameLength(path));
  size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (isUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // The cast matters for bytes above 0x7F: where char is signed they would widen to a negative
      // number and print as eight hex digits. UTF-8 text is escaped byte by byte.
      out += format("%%%02X", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string uploadIdSegment(std::string_view uploadId) {
  // As a whole path segment, "." and ".." would be read as steps within the path, so they become
  // "%2E" and "%2E%2E". Dots in other ids stay: "v1.2/x" becomes "v1.2%2Fx". A space becomes "%20"
  // here, because "+" means a space only in a query.
  bool ordinary = uploadId != "." && uploadId != "..";
  for (char c : uploadId) ordinary = ordinary && isUnreserved(c);
  if (ordinary) return std::string(uploadId);
  std::string out;
  for (char c : uploadId) {
    if (isUnreserved(c) && c != '.') {
      out += c;
    } else if (c == '.' && uploadId != "." && uploadId != "..") {
      out += c;
    } else {
      out += format("%%%02X", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string existsUrl(const Endpoint& endpoint) {
  return base(endpoint);
}

// The file name and both digests are escaped, so a "&" or "=" in them cannot split the query:
// "C:\in\a b&c.txt" is sent as "a+b%26c.txt". The cast of partNr fits "%lld" on platforms where
// int64_t is a long.
std::string putUrl(const Endpoint& endpoint, std::string_view fileDigest, int64_t partNr,
                   std::string_view partDigest) {
  // Already in the byte order of the names.
  std::string query = "file_digest=" + queryEscape(fileDigest) +
                      "&filename=" + queryEscape(windowsBaseName(endpoint.Filepath)) +
                      "&part_digest=" + queryEscape(partDigest) +
                      "&part_number=" + format("%lld", static_cast<long long>(partNr));
  return base(endpoint) + "?" + query;
}

std::string finalizeUrl(const Endpoint& endpoint, std::string_view fileDigest) {
  return base(endpoint) + "/" + std::string(fileDigest) + "/_finalize";
}

}  // namespace hoistr::service

// Fuzz target: the encoders of the request URLs. The whole input goes through
// queryEscape, uploadIdSegment and windowsBaseName; its NUL-separated pieces
// make an upload command whose part URL is checked as a whole. The encoded texts
// use only their allowed bytes and decode to the input.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "service/request_layout.h"

namespace {

using hoistr::fuzz::check;

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int upperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the percent-encoding (and "+" for a space where plusIsSpace); empty
// when the text holds a byte outside its allowed set or a broken "%XX".
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isUnreserved(c)) {
      out += c;
    } else if (plusIsSpace && c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = upperHexValue(text[i + 1]), lo = upperHexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

void checkQueryEscape(std::string_view input) {
  std::string escaped = hoistr::service::queryEscape(input);
  auto decoded = percentDecode(escaped, /*plusIsSpace=*/true);
  check(decoded.has_value(), "a query text has only unreserved bytes, '+' and upper-case %XX",
        escaped);
  check(*decoded == input, "a query text decodes to its input", escaped);
}

void checkSegment(std::string_view input) {
  std::string segment = hoistr::service::uploadIdSegment(input);
  auto decoded = percentDecode(segment, /*plusIsSpace=*/false);
  check(decoded.has_value(), "a segment has only unreserved bytes and upper-case %XX", segment);
  check(*decoded == input, "a segment decodes to its ID", segment);
  check(segment != "." && segment != "..", "a segment never climbs or stays", segment);
  bool ordinary = input != "." && input != "..";
  for (char c : input) ordinary = ordinary && isUnreserved(c);
  check(!ordinary || segment == input, "an ordinary ID stays as it is", segment);
}

void checkBaseName(std::string_view input) {
  std::string name = hoistr::service::windowsBaseName(input);
  check(!name.empty(), "a base name is never empty", input);
  if (input.empty()) {
    check(name == ".", "an empty path has the base name \".\"", input);
    return;
  }
  if (name == "\\") return;  // a path of separators or of a volume alone
  for (char c : name) check(!isSeparator(c), "a base name has no separator", input);
  std::string_view trimmed = input;
  while (!trimmed.empty() && isSeparator(trimmed.back())) trimmed.remove_suffix(1);
  check(trimmed.ends_with(name), "a base name ends the path", input);
  check(trimmed.size() == name.size() || isSeparator(trimmed[trimmed.size() - name.size() - 1]) ||
            (trimmed.size() - name.size() == 2 && trimmed[1] == ':'),
        "a base name is a whole element", input);
}

// The part URL: the base URL as it is, then the path and query whose every
// variable piece is encoded, so that no input adds a path element, a query
// member or a fragment.
void checkPartUrl(std::string_view input) {
  std::vector<std::string> pieces = hoistr::fuzz::splitAtNul(input, 4);
  hoistr::service::Endpoint cmd;
  cmd.ApiURL = "http://127.0.0.1:8780";
  cmd.UploadID = pieces[0];
  cmd.Filepath = pieces[1];
  int64_t partNr = static_cast<int64_t>(input.size()) - 7;
  std::string url = hoistr::service::putUrl(cmd, pieces[2], partNr, pieces[3]);
  std::string prefix = cmd.ApiURL + "/api/uploads/";
  check(url.starts_with(prefix), "the part URL starts with the service's upload path", url);
  std::string_view rest = std::string_view(url).substr(prefix.size());
  size_t question = rest.find('?');
  check(question != std::string_view::npos, "the part URL has a query", url);
  auto segment = percentDecode(rest.substr(0, question), false);
  check(segment == pieces[0], "the part URL's path is the upload's own", url);
  std::string_view query = rest.substr(question + 1);
  std::vector<std::string_view> members;
  for (size_t from = 0;;) {
    size_t amp = query.find('&', from);
    members.push_back(query.substr(from, amp - from));
    if (amp == std::string_view::npos) break;
    from = amp + 1;
  }
  check(members.size() == 4, "the part URL's query has four members", url);
  const char* names[] = {"file_digest=", "filename=", "part_digest=", "part_number="};
  std::string values[] = {pieces[2], hoistr::service::windowsBaseName(pieces[1]), pieces[3],
                          std::to_string(partNr)};
  for (size_t i = 0; i < 4; ++i) {
    check(members[i].starts_with(names[i]), "the query members come in order", url);
    auto value = percentDecode(members[i].substr(std::strlen(names[i])), true);
    check(value == values[i], "a query value decodes to its input", url);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkQueryEscape(input);
  checkSegment(input);
  checkBaseName(input);
  checkPartUrl(input);
  return 0;
}

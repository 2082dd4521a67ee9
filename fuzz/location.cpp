// Fuzz target: a Location header resolved against the URL of the request that it
// answers. The input is a base URL and a Location, split at the first NUL; the
// Location is also resolved against a fixed base that holds a password. A URL
// that parses has a lower-case scheme and host, sends a path and query that can
// stand in a request line, reads the same when parsed again, and is shown
// without the base's password.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "service/url.h"

namespace {

using hoistr::fuzz::check;
using hoistr::service::Url;

constexpr std::string_view kSecret = "s3cr3tpw";
const std::string kSecretBase = "http://user:" + std::string(kSecret) + "@h.test:8/api/up/x?q=1";

// The text in lower case: a URL is shown with its scheme and host in lower case,
// so a Location that spells the password in other cases there shows it as given.
std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool hasUpperCase(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

void checkUrl(const Url& url) {
  // A file URL names no host and is refused before any request is made; libcurl
  // reads the rest of it as a path, whatever it holds.
  if (url.scheme() == "file") return;
  check(!hasUpperCase(url.scheme()), "the scheme is in lower case", url.scheme());
  check(!hasUpperCase(url.hostName()), "the host name is in lower case", url.hostName());
  check(url.hostName().find_first_of("[]") == std::string::npos, "the host name has no brackets",
        url.hostName());
  std::string text = url.text();
  size_t authority = text.find("://");
  check(authority != std::string::npos, "libcurl writes an authority", text);
  size_t path = text.find('/', authority + 3);
  for (size_t i = path == std::string::npos ? text.size() : path; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    check(
        b > 0x20 && b < 0x7f && std::string_view("\"<>\\^`{|}").find(text[i]) == std::string::npos,
        "the path and query can stand in a request line", text);
  }
  auto again = hoistr::service::parseUrl(text);
  check(again.has_value(), "libcurl's text of a URL parses", text);
  check(again->text() == text, "libcurl's text of a URL reads the same when parsed again", text);
  check(again->scheme() == url.scheme() && again->hostName() == url.hostName() &&
            again->portOrDefault() == url.portOrDefault(),
        "a URL parsed again reaches the same place", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces = hoistr::fuzz::splitAtNul(input, 2);
  const std::string& location = pieces[1];

  if (auto base = hoistr::service::parseUrl(pieces[0])) {
    checkUrl(*base);
    if (auto resolved = hoistr::service::resolveReference(*base, location)) checkUrl(*resolved);
  }

  auto secretBase = hoistr::service::parseUrl(kSecretBase);
  check(secretBase.has_value(), "the fixed base parses");
  auto resolved = hoistr::service::resolveReference(*secretBase, location);
  if (resolved) {
    checkUrl(*resolved);
    check(lowerCase(location).find(kSecret) != std::string::npos ||
              resolved->shown().find(kSecret) == std::string::npos,
          "a resolved URL is shown without the base's password", resolved->shown());
  }
  std::string redacted = hoistr::service::redactPasswordLoosely(location);
  check(redacted.size() <= location.size() + 3, "redacting never adds more than \"***\"", redacted);
  return 0;
}

#include "service/url.h"

#include <curl/curl.h>

#include <new>
#include <utility>

#include "platform/ascii.h"
#include "platform/quote.h"
#include "platform/strings.h"

namespace hoistr::service {
namespace {

// Any scheme parses, so that the requests can name the one they refuse; the path
// of a service address stays as written (a resolved reference loses its dot
// segments, as RFC 3986 resolves them).
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
constexpr unsigned kResolveFlags = CURLU_NON_SUPPORT_SCHEME;

bool isHex(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Where the authority of a URL text starts and ends: after the slashes that
// follow a scheme as libcurl reads one (up to 40 letters, digits, "+", "-" and
// ".", then ":"; libcurl takes one to three slashes there, so "http:/h/" and
// "http:///h/" name the host h), or after the slashes of a text that starts with
// "//" (a reference that keeps the base's scheme), up to the next "/", "?" or
// "#". Empty when it has none, or for a file URL: libcurl then reads the text
// as a path.
std::pair<size_t, size_t> authorityBounds(std::string_view text) {
  size_t scheme = 0;
  while (scheme < text.size() &&
         (isAsciiLetter(text[scheme]) || isAsciiDigit(text[scheme]) ||
          std::string_view("+-.").find(text[scheme]) != std::string_view::npos)) {
    ++scheme;
  }
  if (asciiLowered(text.substr(0, scheme)) == "file") return {0, 0};
  size_t start;
  if (text.starts_with("//")) {
    start = 0;
  } else if (scheme > 0 && scheme <= 40 && text.substr(scheme).starts_with(":/")) {
    start = scheme + 1;
  } else {
    return {0, 0};
  }
  start = text.find_first_not_of('/', start);
  if (start == std::string_view::npos) return {text.size(), text.size()};
  size_t end = text.find_first_of("/?#", start);
  return {start, end == std::string_view::npos ? text.size() : end};
}

// libcurl takes a "%" that opens no escape and sends it as it is: a "%" before
// the query must open a two-digit hexadecimal escape. A host name takes none:
// libcurl decodes one after it has read the host as an address, so that
// "%39.1" stands for the host "9.1" while "9.1" written out is 9.0.0.1, and the
// same URL would read otherwise each time it is parsed. (An address in brackets
// keeps its zone, "%25eth0", which libcurl reads.)
Error checkEscapes(std::string_view text) {
  // libcurl reads a C string: a NUL would end the URL before its end.
  if (text.find('\0') != std::string_view::npos) {
    return Error(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  }
  auto [start, end] = authorityBounds(text);
  size_t host = text.substr(0, end).rfind('@');
  host = host == std::string_view::npos || host < start ? start : host + 1;
  if (host < end && text[host] != '[' &&
      text.substr(host, end - host).find('%') != std::string_view::npos) {
    return Error(curl_url_strerror(CURLUE_BAD_HOSTNAME));
  }
  std::string_view s = text.substr(0, text.find_first_of("?#", start));
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      i += 2;
      continue;
    }
    return Error("invalid URL escape " + quote(s.substr(i, 3)));
  }
  return Error::OK();
}

// The text as libcurl is given it, for what its parser lacks. The user info ends
// at the last "@" of the authority, as browsers read it (a password may hold
// one), where libcurl ends it at the first: the others are escaped. The URL API
// of libcurl 7.88 has no encoding of a whole URL: it refuses a space in the path
// or query and keeps the other bytes that cannot stand in a request line
// (non-ASCII, quotes, braces, ...) as they are, so these are percent-encoded
// here. Control bytes are left for libcurl to refuse.
std::string prepared(std::string_view text) {
  static constexpr std::string_view unsafe = " \"<>\\^`{|}";
  auto [start, end] = authorityBounds(text);
  size_t lastAt = text.substr(0, end).rfind('@');
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto b = static_cast<unsigned char>(c);
    if (i >= start && i < end) {
      out += c == '@' && i != lastAt ? std::string("%40") : std::string(1, c);
    } else if (b >= 0x80 || unsafe.find(c) != std::string_view::npos) {
      out += format("%%%02X", b);
    } else {
      out += c;
    }
  }
  return out;
}

// A part of the handle, empty when it has none.
std::string part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, flags) != CURLUE_OK) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

bool hasPassword(CURLU* handle) {
  char* value = nullptr;
  if (curl_url_get(handle, CURLUPART_PASSWORD, &value, 0) != CURLUE_OK) return false;
  curl_free(value);
  return true;
}

// The password of a text that parses hidden: the user info ends at the last "@"
// before the first "/", "?" or "#".
std::string withoutPassword(std::string_view text) {
  size_t start = text.find("://");
  if (start == std::string_view::npos) return std::string(text);
  start += 3;
  size_t end = text.find_first_of("/?#", start);
  size_t at = text.substr(0, end == std::string_view::npos ? text.size() : end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  size_t colon = text.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "***" + std::string(text.substr(at));
}

// A URL text as messages show it. Where libcurl finds a password it is hidden;
// where it finds none, anything that may be one is, since a password with an
// unescaped "#" or "/" is not seen as one by the URL rules.
std::string shownText(std::string_view text, CURLU* handle) {
  return hasPassword(handle) ? withoutPassword(text) : redactPasswordLoosely(text);
}

Error outOfMemory() {
  return Error(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
}

}  // namespace

void Url::Free::operator()(Curl_URL* handle) const {
  curl_url_cleanup(handle);
}

Url::Url(const Url& other)
    : handle_(other.handle_ ? curl_url_dup(other.handle_.get()) : nullptr),
      scheme_(other.scheme_),
      hostName_(other.hostName_),
      port_(other.port_),
      shown_(other.shown_) {
  // No copy of a handle without the memory for it: std::bad_alloc, as for the texts.
  if (other.handle_ && handle_ == nullptr) throw std::bad_alloc();
}

Url& Url::operator=(const Url& other) {
  if (this != &other) *this = Url(other);
  return *this;
}

Url::Url(Url&& other) noexcept = default;
Url& Url::operator=(Url&& other) noexcept = default;
Url::~Url() = default;

std::string Url::text() const {
  if (!handle_) return "";
  // libcurl 7.88 writes a file URL without its query, as "file://(nil)" when its
  // path is empty, and with a path that does not start with "/" (from "file:x")
  // read as a host: such a URL is written here from its parts.
  if (scheme_ == "file") {
    std::string path = part(handle_.get(), CURLUPART_PATH);
    std::string query = part(handle_.get(), CURLUPART_QUERY);
    return "file://" + std::string(path.starts_with('/') ? "" : "/") + path +
           (query.empty() ? "" : "?" + query);
  }
  return part(handle_.get(), CURLUPART_URL);
}

void Url::readParts() {
  CURLU* h = handle_.get();
  scheme_ = asciiLowered(part(h, CURLUPART_SCHEME));
  std::string host = part(h, CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  hostName_ = asciiLowered(host);
  port_ = part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

Result<Url> parseUrl(std::string_view text) {
  if (Error e = checkEscapes(text); !e.ok()) return fail(e);
  Url u;
  u.handle_.reset(curl_url());
  if (u.handle_ == nullptr) return fail(outOfMemory());
  CURLUcode rc = curl_url_set(u.handle(), CURLUPART_URL, prepared(text).c_str(), kParseFlags);
  if (rc != CURLUE_OK) return fail(Error(curl_url_strerror(rc)));
  u.readParts();
  u.shown_ = shownText(text, u.handle());
  return u;
}

Result<Url> resolveReference(const Url& base, std::string_view reference) {
  if (Error e = checkEscapes(reference); !e.ok()) return fail(e);
  Url u(base);
  CURLUcode rc =
      curl_url_set(u.handle(), CURLUPART_URL, prepared(reference).c_str(), kResolveFlags);
  if (rc != CURLUE_OK) return fail(Error(curl_url_strerror(rc)));
  u.readParts();
  u.shown_ = shownText(u.text(), u.handle());
  return u;
}

std::string redactPassword(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return std::string(text);
  // In a text that does not parse, the last "@" of all ends what may be the user
  // info, so that no piece of a password with an unescaped "#", "/" or "?" shows.
  return parseUrl(text) ? withoutPassword(text) : redactPasswordLoosely(text);
}

std::string redactPasswordLoosely(std::string_view text) {
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "***" + std::string(text.substr(at));
}

}  // namespace hoistr::service

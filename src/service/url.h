// Url is a parsed URL text: the service addresses, the Location of a redirect,
// a proxy setting. Parsing keeps every component as it was written (nothing is
// unescaped or normalised), so the request goes to exactly the URL the user
// gave. Plain values and pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace hoistr::service {

struct Url {
  std::string scheme;                   // lower case; empty in a relative reference
  bool hasAuthority = false;            // "//" followed the scheme
  std::optional<std::string> user;      // as written, still percent-encoded
  std::optional<std::string> password;  // as written; set when the user info has a ":"
  std::string host;                     // as written; an IPv6 address keeps its brackets
  std::string port;                     // digits, or empty
  std::string path;                     // as written
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The URL text again, as written.
  std::string text() const;
  // The URL text with the password, if any, shown as "***".
  std::string redacted() const;
  // The text handed to the HTTP client: no fragment, and the bytes that cannot
  // stand in a request line (space, non-ASCII and a few others) percent-encoded.
  std::string requestText() const;
  // The host in lower case without IPv6 brackets.
  std::string hostName() const;
  // The port, or the default port of the scheme.
  std::string portOrDefault() const;
};

// Parses an absolute URL or a relative reference. The error carries only the
// cause ("invalid control character in URL", "invalid port \":x\" after host", ...).
Result<Url> parseUrl(std::string_view text);

// The text with a password in its user info replaced by "***": for URL texts
// that may not parse, so that a message about them never shows the password.
// In a text that does not parse, everything from the first ":" after the
// scheme's "//" to the last "@" counts as the password.
std::string redactPassword(std::string_view text);

// The text with everything from the first ":" after its "//" (after its start,
// when it has none) up to its last "@" shown as "***": for a text in which the
// URL rules find no password, though the user may have written one, as in a
// password with an unescaped "#", "/" or "?", or a URL without its scheme.
std::string redactPasswordLoosely(std::string_view text);

// The reference (a Location header) resolved against the base URL; a relative
// reference keeps the base's user info, as a browser does.
Result<Url> resolveReference(const Url& base, std::string_view reference);

}  // namespace hoistr::service

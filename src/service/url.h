// Url is a URL as libcurl's URL API parsed it: a service address or the Location
// of a redirect resolved against it. The request is made of that parsed form
// (CURLOPT_CURLU), so a URL is read once, by the rules of the client that sends
// it. A Url is a value: a copy is independent of its original; its const methods
// may run on several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

struct Curl_URL;  // libcurl's CURLU; only the service's sources include libcurl

namespace hoistr::service {

class Url {
 public:
  // No URL: for a request being filled in; the client sends none.
  Url() = default;
  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&& other) noexcept;
  Url& operator=(Url&& other) noexcept;
  ~Url();

  // The scheme in lower case; any scheme parses, the requests check it.
  const std::string& scheme() const { return scheme_; }
  // The host as libcurl reaches it (an IPv4 address in its dotted form), in lower
  // case and without the brackets of an IPv6 address.
  const std::string& hostName() const { return hostName_; }
  // The port, or the default port of the scheme.
  const std::string& portOrDefault() const { return port_; }
  // The URL for messages, with a password shown as "***": a parsed text as it
  // was written, a resolved reference as libcurl writes it.
  const std::string& shown() const { return shown_; }
  // The URL as libcurl writes it, password included.
  std::string text() const;
  // libcurl's handle, for CURLOPT_CURLU (which copies it); not to be changed.
  Curl_URL* handle() const { return handle_.get(); }

 private:
  struct Free {
    void operator()(Curl_URL* handle) const;
  };
  // Reads the parts that the requests use from the handle.
  void readParts();

  std::unique_ptr<Curl_URL, Free> handle_;
  std::string scheme_, hostName_, port_, shown_;

  friend Result<Url> parseUrl(std::string_view text);
  friend Result<Url> resolveReference(const Url& base, std::string_view reference);
};

// Parses an absolute URL. The path stays as written ("." and ".." segments
// included); bytes that cannot stand in a request line are percent-encoded. The
// error carries only the cause, libcurl's ("Port number was not a decimal number
// between 0 and 65535", ...) or ours ("invalid URL escape \"%zz\"").
Result<Url> parseUrl(std::string_view text);

// The reference (a Location header) resolved against the base URL; a relative
// reference keeps the base's user info, as a browser does. The error as for
// parseUrl.
Result<Url> resolveReference(const Url& base, std::string_view reference);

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

}  // namespace hoistr::service

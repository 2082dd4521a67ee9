#include "service/url.h"

#include <cctype>

#include "console/text.h"
#include "platform/ascii.h"
#include "platform/strings.h"

namespace hoistr::service {
namespace {

bool isHex(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A "%" must open a two-digit hexadecimal escape.
Error checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      i += 2;
      continue;
    }
    return Error("invalid URL escape " + console::quote(s.substr(i, 3)));
  }
  return Error::OK();
}

Error checkUserinfo(std::string_view s) {
  static constexpr std::string_view allowed = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    if (isAsciiLetter(c) || isAsciiDigit(c) || allowed.find(c) != std::string_view::npos) continue;
    return Error("invalid userinfo");
  }
  return checkEscapes(s);
}

Error checkHost(std::string_view s) {
  static constexpr std::string_view allowed = "-._~!$&'()*+,;=:[]%";
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80 || isAsciiLetter(c) || isAsciiDigit(c) ||
        allowed.find(c) != std::string_view::npos) {
      continue;
    }
    return Error("invalid character " + console::quote(std::string_view(&c, 1)) + " in host name");
  }
  return checkEscapes(s);
}

Error parseAuthority(std::string_view authority, Url& u) {
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (Error e = checkUserinfo(userinfo); !e.ok()) return e;
    size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
      u.user = std::string(userinfo);
    } else {
      u.user = std::string(userinfo.substr(0, colon));
      u.password = std::string(userinfo.substr(colon + 1));
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view portPart;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    u.host = std::string(authority.substr(0, close + 1));
    portPart = authority.substr(close + 1);
    if (!portPart.empty() && portPart[0] != ':') {
      return Error("invalid port " + console::quote(portPart) + " after host");
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portPart = authority.substr(colon);
  }
  if (!portPart.empty()) {
    for (char c : portPart.substr(1)) {
      if (!isAsciiDigit(c))
        return Error("invalid port " + console::quote(portPart) + " after host");
    }
    u.port = std::string(portPart.substr(1));
  }
  return checkHost(u.host);
}

// Bytes that cannot stand in a request line, or that a server would read as
// something else, go percent-encoded.
std::string escapeForRequest(std::string_view s) {
  static constexpr std::string_view unsafe = "\"<>\\^`{|}";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || unsafe.find(c) != std::string_view::npos) {
      out += format("%%%02X", b);
    } else {
      out += c;
    }
  }
  return out;
}

// The user info for the HTTP client, which ends it at the first "@": a later
// "@" that the parser took as part of it is escaped.
std::string escapeAt(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '@' ? std::string("%40") : std::string(1, c);
  return out;
}

std::string authorityText(const Url& u, bool redact, bool forRequest) {
  std::string out;
  if (u.user) {
    out += forRequest ? escapeAt(*u.user) : *u.user;
    if (u.password) {
      out += ":" + (redact ? std::string("***") : forRequest ? escapeAt(*u.password) : *u.password);
    }
    out += "@";
  }
  out += u.host;
  if (!u.port.empty()) out += ":" + u.port;
  return out;
}

std::string compose(const Url& u, bool redact, bool forRequest) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (u.hasAuthority) out += "//" + authorityText(u, redact, forRequest);
  out += forRequest ? escapeForRequest(u.path) : u.path;
  if (u.query) out += "?" + (forRequest ? escapeForRequest(*u.query) : *u.query);
  if (u.fragment && !forRequest) out += "#" + *u.fragment;
  return out;
}

// The dot segments of a path removed, as for a resolved reference.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      std::string_view segment = in.substr(0, next);
      out += segment;
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

}  // namespace

std::string Url::text() const {
  return compose(*this, false, false);
}
std::string Url::redacted() const {
  return compose(*this, true, false);
}
std::string Url::requestText() const {
  return compose(*this, false, true);
}

std::string Url::hostName() const {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return asciiLowered(h);
}

std::string Url::portOrDefault() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

Result<Url> parseUrl(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return fail(Error("invalid control character in URL"));
  }
  Url u;
  std::string_view rest = s;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAsciiLetter(c)) continue;
    if (i > 0 && (isAsciiDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return fail(Error("missing protocol scheme"));
      u.scheme = asciiLowered(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.hasAuthority = true;
    if (Error e = parseAuthority(authority, u); !e.ok()) return fail(e);
  } else if (u.scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return fail(Error("first path segment in URL cannot contain colon"));
    }
  }
  if (Error e = checkEscapes(rest); !e.ok()) return fail(e);
  u.path = std::string(rest);
  return u;
}

std::string redactPassword(std::string_view text) {
  size_t start = text.find("://");
  if (start == std::string_view::npos) return std::string(text);
  start += 3;
  // In a URL the user info ends at the last "@" before the first "/", "?" or
  // "#". A text that does not parse may hold a password with one of these
  // written unescaped ("http://u:a#b@host"): there the last "@" of all ends
  // what may be the user info, so that no piece of such a password shows.
  size_t end = parseUrl(text) ? text.find_first_of("/?#", start) : std::string_view::npos;
  if (end == std::string_view::npos) end = text.size();
  size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  size_t colon = text.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "***" + std::string(text.substr(at));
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

Result<Url> resolveReference(const Url& base, std::string_view reference) {
  Result<Url> parsed = parseUrl(reference);
  if (!parsed) return parsed;
  const Url& r = *parsed;
  Url t;
  if (!r.scheme.empty() || r.hasAuthority) {
    t = r;
    if (t.scheme.empty()) t.scheme = base.scheme;
    t.path = removeDotSegments(r.path);
  } else {
    t = base;
    if (r.path.empty()) {
      if (r.query) t.query = r.query;
    } else {
      if (r.path[0] == '/') {
        t.path = removeDotSegments(r.path);
      } else if (base.hasAuthority && base.path.empty()) {
        t.path = removeDotSegments("/" + r.path);
      } else {
        size_t slash = base.path.rfind('/');
        std::string merged =
            (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + r.path;
        t.path = removeDotSegments(merged);
      }
      t.query = r.query;
    }
  }
  t.fragment = r.fragment;
  return t;
}

}  // namespace hoistr::service

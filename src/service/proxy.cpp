/*
 * Reads the proxy settings and decides for each URL between a proxy and a direct connection. The
 * constructor does the text work once, turning NO_PROXY into entries of two kinds: addresses and
 * networks, compared as numbers, and domains, compared by the end of the host name. proxyFor then
 * picks the setting by scheme, and reachedDirectly may overrule it.
 */
#include "service/proxy.h"

#include <cctype>

#include "platform/ascii.h"
#include "platform/environment.h"
#include "service/ip_address.h"

namespace hoistr::service {
namespace {

// A variable set to an empty text counts as not set, so the lower-case name is still asked. With
// neither set the result is empty, which means no proxy.
std::string firstSet(const char* upper, const char* lower) {
  if (auto v = platform::environmentVariable(upper); v && !v->empty()) return *v;
  return platform::environmentVariable(lower).value_or("");
}

std::string trimmedLower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return asciiLowered(s);
}

// A proxy written without a scheme is an HTTP proxy.
std::string proxyUrl(const std::string& setting) {
  if (setting.empty() || setting.find("://") != std::string::npos) return setting;
  return "http://" + setting;
}

// "host:port" or "[v6]:port" split; a text without a port stays whole.
void splitHostPort(const std::string& entry, std::string& host, std::string& port) {
  host = entry;
  port.clear();
  if (!entry.empty() && entry[0] == '[') {
    size_t close = entry.find(']');
    if (close == std::string::npos) return;
    host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  // Only a single colon marks a port. "fd00::1" has more, so it stays whole as an IPv6 address;
  // with a port it needs brackets.
  size_t colon = entry.find(':');
  if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

bool matchesNetwork(const std::string& entry, const IpAddress& ip) {
  size_t slash = entry.find('/');
  auto network = parseIpAddress(std::string_view(entry).substr(0, slash));
  if (!network) return false;
  // A lone address is a network of full length, so every bit must match.
  if (slash == std::string::npos) return ip.inNetwork(*network, network->isV4 ? 32 : 128);
  std::string bits = entry.substr(slash + 1);
  // Three digits at most keep std::stoi within range; a number too large for the family, such as
  // 999, is refused by inNetwork.
  if (bits.empty() || bits.size() > 3) return false;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
  }
  return ip.inNetwork(*network, std::stoi(bits));
}

}  // namespace

ProxyEnvironment proxyEnvironment() {
  return {firstSet("HTTP_PROXY", "http_proxy"), firstSet("HTTPS_PROXY", "https_proxy"),
          firstSet("NO_PROXY", "no_proxy")};
}

ProxyRules::ProxyRules(const ProxyEnvironment& env)
    : http_(proxyUrl(env.httpProxy)), https_(proxyUrl(env.httpsProxy)) {
  std::string_view list = env.noProxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string item = trimmedLower(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    // The rest of the list can be dropped: reachedDirectly looks at this flag before any entry.
    if (item == "*") {
      everyHostDirect_ = true;
      return;
    }
    Entry e;
    // A network is kept as text and never split for a port, so it applies to any port. It is
    // parsed at each match, and one that does not parse matches nothing.
    if (item.find('/') != std::string::npos) {
      e.host = item;
      e.isAddress = true;
      entries_.push_back(e);
      continue;
    }
    splitHostPort(item, e.host, e.port);
    if (e.host.empty()) continue;
    if (parseIpAddress(e.host)) {
      e.isAddress = true;
      entries_.push_back(e);
      continue;
    }
    // "*.star.test" becomes ".star.test", which matches subdomains only. A plain "example.com"
    // becomes ".example.com" with the flag set for the domain itself. The leading dot keeps
    // "badexample.com" from matching.
    if (e.host.starts_with("*.")) e.host.erase(0, 1);
    if (e.host[0] != '.') {
      e.matchesDomainItself = true;
      e.host = "." + e.host;
    }
    entries_.push_back(e);
  }
}

bool ProxyRules::reachedDirectly(const Url& url) const {
  std::string host = url.hostName();
  if (host == "localhost") return true;
  auto ip = parseIpAddress(host);
  if (ip && ip->isLoopback()) return true;
  if (everyHostDirect_) return true;
  std::string port = url.portOrDefault();
  for (const Entry& e : entries_) {
    // Ports are compared as text, with the scheme's default filled in for a URL that names none.
    if (!e.port.empty() && e.port != port) continue;
    if (e.isAddress) {
      if (ip && matchesNetwork(e.host, *ip)) return true;
      continue;
    }
    if (host.ends_with(e.host) || (e.matchesDomainItself && host == e.host.substr(1))) return true;
  }
  return false;
}

std::string ProxyRules::proxyFor(const Url& url) const {
  const std::string& proxy = url.scheme() == "https" ? https_ : http_;
  if (proxy.empty() || reachedDirectly(url)) return "";
  return proxy;
}

}  // namespace hoistr::service

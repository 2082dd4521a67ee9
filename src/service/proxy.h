// ProxyRules decides, for each request, whether it goes through a proxy and
// which one, from the settings the environment gives: HTTPS_PROXY for "https"
// URLs, HTTP_PROXY for "http" URLs (upper-case names first, then lower-case),
// and NO_PROXY for the hosts reached directly. "localhost" and loopback
// addresses are always reached directly. Read once per run; afterwards a
// ProxyRules is read-only and safe to share between threads.
//
// These rules are ours, not libcurl's reading of the environment: libcurl takes
// no upper-case HTTP_PROXY, takes ALL_PROXY, which ours do not, and reads
// no_proxy before NO_PROXY. Nor does libcurl match NO_PROXY for us
// (CURLOPT_NOPROXY): its entries read otherwise (".example.com" matches the
// domain itself, no "*.example.com", no ports, no bracketed IPv6 addresses), and
// the connection's time limits must know before the request whether it goes
// through the proxy (a tunnel to wait for, a TLS proxy), which libcurl 7.88 does
// not tell (CURLINFO_USED_PROXY came with 8.7).
#pragma once

#include <string>
#include <vector>

#include "service/url.h"

namespace hoistr::service {

struct ProxyEnvironment {
  std::string httpProxy{};   // HTTP_PROXY or http_proxy
  std::string httpsProxy{};  // HTTPS_PROXY or https_proxy
  std::string noProxy{};     // NO_PROXY or no_proxy
};

// The proxy settings of this process's environment.
ProxyEnvironment proxyEnvironment();

class ProxyRules {
 public:
  ProxyRules() = default;
  explicit ProxyRules(const ProxyEnvironment& env);

  // The proxy for a request to the URL as the HTTP client takes it ("host:port"
  // or a URL), or an empty text for a direct connection.
  std::string proxyFor(const Url& url) const;

 private:
  struct Entry {
    std::string host;  // lower case; for a domain, with a leading "." when only subdomains match
    std::string port;  // empty: any port
    bool matchesDomainItself = false;
    bool isAddress = false;  // host is an IP address or a network in prefix notation
  };
  bool reachedDirectly(const Url& url) const;

  std::string http_, https_;
  bool everyHostDirect_ = false;
  std::vector<Entry> entries_;
};

}  // namespace hoistr::service

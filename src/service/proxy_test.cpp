/*
 * Checks the proxy choice from settings to result, then the environment lookup and the address
 * parser beneath it. The rule tests build a ProxyEnvironment by hand, so they do not depend on the
 * variables of the machine; only the environment test touches those.
 */
#include "service/proxy.h"

#include <gtest/gtest.h>

#include "service/ip_address.h"

namespace hoistr::service {
namespace {

std::string proxyFor(const ProxyRules& rules, const std::string& url) {
  auto u = parseUrl(url);
  EXPECT_TRUE(u) << url;
  return rules.proxyFor(*u);
}

TEST(Proxy, SchemePicksTheProxyAndLoopbackIsAlwaysDirect) {
  ProxyRules rules({.httpProxy = "http-proxy:3128", .httpsProxy = "https://tls-proxy:443"});
  EXPECT_EQ(proxyFor(rules, "http://service/x"), "http://http-proxy:3128");
  EXPECT_EQ(proxyFor(rules, "https://service/x"), "https://tls-proxy:443");
  for (const char* direct :
       {"http://localhost:1/", "https://LOCALHOST/", "http://127.0.0.1/", "http://127.9.8.7:80/",
        "https://[::1]:8443/", "http://[::ffff:127.0.0.1]/"}) {
    EXPECT_EQ(proxyFor(rules, direct), "") << direct;
  }
  // A proxy for one scheme is not borrowed for the other.
  EXPECT_EQ(proxyFor(ProxyRules({.httpsProxy = "p:1"}), "http://service/"), "");
  EXPECT_EQ(proxyFor(ProxyRules(), "https://service/"), "");
}

TEST(Proxy, NoProxyNamesHostsDomainsAddressesAndNetworks) {
  // The blanks around items and the empty item in ",," are part of the test: blanks are trimmed
  // and empty items skipped.
  ProxyRules rules({.httpProxy = "p:1",
                    .noProxy = " Example.com, .sub.test,*.star.test, 10.1.2.3, 192.168.0.0/16,"
                               "[2001:db8::1], ported:8080,,fd00::/8"});
  struct Case {
    std::string url;
    bool direct;
  } cases[] = {
      {"http://example.com/", true},     {"http://a.example.com/", true},
      {"http://badexample.com/", false}, {"http://sub.test/", false},
      {"http://x.sub.test/", true},      {"http://x.star.test/", true},
      {"http://star.test/", false},      {"http://10.1.2.3/", true},
      {"http://10.1.2.4/", false},       {"http://192.168.7.7:81/", true},
      {"http://[2001:db8::1]/", true},   {"http://ported:8080/", true},
      {"http://ported/", false},         {"http://[fd00::2]/", true},
      {"http://other/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxyFor(rules, c.url), c.direct ? "" : "http://p:1") << c.url;
  }
  EXPECT_EQ(proxyFor(ProxyRules({.httpProxy = "p:1", .noProxy = "*"}), "http://any/"), "");
}

TEST(Proxy, EnvironmentPrefersUpperCaseNames) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has one variable for both spellings of a name";
#else
  setenv("HTTP_PROXY", "upper:1", 1);
  setenv("http_proxy", "lower:1", 1);
  // The upper-case name must be absent, or a value inherited from the machine would win over the
  // lower-case one set next. The same holds for NO_PROXY below.
  unsetenv("HTTPS_PROXY");
  setenv("https_proxy", "tls:2", 1);
  setenv("no_proxy", "skip.me", 1);
  unsetenv("NO_PROXY");
  ProxyEnvironment env = proxyEnvironment();
  EXPECT_EQ(env.httpProxy, "upper:1");
  EXPECT_EQ(env.httpsProxy, "tls:2");
  EXPECT_EQ(env.noProxy, "skip.me");
#endif
}

TEST(IpAddress, ParsesBothFamilies) {
  EXPECT_TRUE(parseIpAddress("127.0.0.1")->isLoopback());
  EXPECT_TRUE(parseIpAddress("::1")->isLoopback());
  EXPECT_FALSE(parseIpAddress("0.0.0.0")->isLoopback());
  EXPECT_FALSE(parseIpAddress("::")->isLoopback());
  EXPECT_TRUE(parseIpAddress("1:2:3:4:5:6:7:8"));
  EXPECT_TRUE(parseIpAddress("::ffff:10.0.0.1")->isV4);
  // Each text breaks one rule: a number above 255, too few numbers, a leading zero, nine groups, a
  // second gap, neither dots nor colons, a colon left after the gap, and a group of five digits.
  for (const char* bad : {"256.1.1.1", "1.2.3", "01.2.3.4", "1:2:3:4:5:6:7:8:9", "1::2::3", "host",
                          ":::", "12345::"}) {
    EXPECT_FALSE(parseIpAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace hoistr::service

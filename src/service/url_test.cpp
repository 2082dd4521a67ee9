#include "service/url.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hoistr::service {
namespace {

// What the requests read of a URL: libcurl's reading of it, the path as written.
TEST(Url, ParsesWhatTheRequestsUse) {
  struct Case {
    std::string text, scheme, hostName, port, sent, shown;
  } cases[] = {
      {"HTTPS://user:p%40ss@Example.COM:8443/a//b/../c?x=1&y=%20#frag", "https", "example.com",
       "8443", "https://user:p%40ss@Example.COM:8443/a//b/../c?x=1&y=%20#frag",
       "HTTPS://user:***@Example.COM:8443/a//b/../c?x=1&y=%20#frag"},
      {"http://[::1]:80/x", "http", "::1", "80", "http://[::1]:80/x", "http://[::1]:80/x"},
      {"http://h", "http", "h", "80", "http://h/", "http://h"},
      {"https://h/", "https", "h", "443", "https://h/", "https://h/"},
      // The address that libcurl connects to, which the proxy rules see as loopback.
      {"http://127.1:8/", "http", "127.0.0.1", "8", "http://127.0.0.1:8/", "http://127.1:8/"},
      // Bytes that cannot stand in a request line are sent percent-encoded.
      {"http://h/a b/\xc3\xa9|?q=\"x\"", "http", "h", "80", "http://h/a%20b/%C3%A9%7C?q=%22x%22",
       "http://h/a b/\xc3\xa9|?q=\"x\""},
      // The user info ends at the last "@"; the others are sent escaped.
      {"http://us@er:p@ss@h/", "http", "h", "80", "http://us%40er:p%40ss@h/",
       "http://us@er:***@h/"},
      {"Foo://u@h/", "foo", "h", "", "foo://u@h/", "Foo://u@h/"},
      {"http:///u@h:8/p", "http", "h", "8", "http://u@h:8/p", "http:///u@h:8/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseUrl(c.text);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme(), c.scheme);
    EXPECT_EQ(u->hostName(), c.hostName);
    EXPECT_EQ(u->portOrDefault(), c.port);
    EXPECT_EQ(u->text(), c.sent);
    EXPECT_EQ(u->shown(), c.shown);
    Url copy = *u;
    EXPECT_EQ(copy.text(), c.sent);
  }
  // A file URL names no host (and libcurl versions differ on its port): it is
  // written with its query and a path from the root.
  for (auto [text, sent] : {std::pair{"file:///a%20b", "file:///a%20b"},
                            std::pair{"file:?q", "file:///?q"}, std::pair{"file:a/b", "file:///a/b"}}) {
    auto u = parseUrl(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->hostName(), "") << text;
    EXPECT_EQ(u->text(), sent);
    EXPECT_EQ(u->shown(), text);
  }
}

// libcurl's causes, but for the escapes that it would take and send as they are.
TEST(Url, ReportsWhyATextIsNoUrl) {
  // Spaces and control bytes: libcurl 7.88 says which part is bad, 8.x that the
  // input is malformed.
  constexpr CURLUcode kMalformed = CURLUE_MALFORMED_INPUT;
  struct Case {
    std::string text;
    std::vector<CURLUcode> libcurls;
    std::string ours;
  } cases[] = {
      {"http://host:80:80/", {CURLUE_BAD_PORT_NUMBER}, ""},
      {"http://[::1]:99999/", {CURLUE_BAD_PORT_NUMBER}, ""},
      {"http://h:port/", {CURLUE_BAD_PORT_NUMBER}, ""},
      {"http://ho!st/", {CURLUE_BAD_HOSTNAME}, ""},
      {"http://%39.1:8/", {CURLUE_BAD_HOSTNAME}, ""},
      {"http://u:p%40@ex%41mple.com/", {CURLUE_BAD_HOSTNAME}, ""},
      {"http:/%33/", {CURLUE_BAD_HOSTNAME}, ""},
      {"http:///u@%33/", {CURLUE_BAD_HOSTNAME}, ""},
      {std::string("http://h/a\0b", 12), {CURLUE_MALFORMED_INPUT}, ""},
      {"http://a b/", {CURLUE_BAD_HOSTNAME, kMalformed}, ""},
      {"http://[::1/", {CURLUE_BAD_IPV6}, ""},
      {"http://", {CURLUE_NO_HOST}, ""},
      {"://h/", {CURLUE_BAD_SCHEME}, ""},
      {"user:pw@h:1/", {CURLUE_BAD_SLASHES}, ""},
      {"http://h/\x01", {CURLUE_BAD_PATH, kMalformed}, ""},
      {"http://h/a\x7f", {CURLUE_BAD_PATH, kMalformed}, ""},
      {"http://u:p\x01w@h/", {CURLUE_BAD_PASSWORD, kMalformed}, ""},
      {"http://h/%zz", {}, "invalid URL escape \"%zz\""},
      {"http://h/%4", {}, "invalid URL escape \"%4\""},
      {"http://u:p%w@h/", {}, "invalid URL escape \"%w@\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseUrl(c.text);
    ASSERT_FALSE(u);
    if (c.libcurls.empty()) {
      EXPECT_EQ(u.error().message(), c.ours);
    } else {
      std::vector<std::string> causes;
      for (CURLUcode code : c.libcurls) causes.push_back(curl_url_strerror(code));
      EXPECT_THAT(causes, ::testing::Contains(u.error().message()));
    }
  }
  auto query = parseUrl("http://h/?a=%zz");
  ASSERT_TRUE(query) << "a query is the service's to read";
  EXPECT_EQ(query->text(), "http://h/?a=%zz");
}

TEST(Url, RedactsPasswordsEvenInTextsThatDoNotParse) {
  EXPECT_EQ(redactPassword("http://u:secret@h:1/p%zz"), "http://u:***@h:1/p%zz");
  EXPECT_EQ(redactPassword("http://u:se@cret@h/"), "http://u:***@h/");
  EXPECT_EQ(redactPassword("http://user@h/a:b@c"), "http://user@h/a:b@c");
  EXPECT_EQ(redactPassword("http://h/x?a=b:c@d"), "http://h/x?a=b:c@d");
  EXPECT_EQ(redactPassword("no url"), "no url");
  // Passwords with "#", "/" or "?" unescaped make texts that do not parse.
  EXPECT_EQ(redactPassword("http://u:a#b@h:1/p"), "http://u:***@h:1/p");
  EXPECT_EQ(redactPassword("http://u:a/b@h/p"), "http://u:***@h/p");
  EXPECT_EQ(redactPassword("http://u:a?b#c/d@h/p?q"), "http://u:***@h/p?q");
}

// Where the URL rules find no password, anything that may be one is hidden: a
// password with an unescaped "#", "/" or "?" cuts the authority short, and a text
// without "//" has no authority at all.
TEST(Url, RedactsLooselyWhatMayBeAPassword) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"http://u:pa55#w0rd@h:1/api", "http://u:***@h:1/api"},
      {"http://u:pa55/w0rd@h/api", "http://u:***@h/api"},
      {"http://u:pa?55@w0rd@h/api", "http://u:***@h/api"},
      {"u:pa55w0rd@h:1/api", "u:***@h:1/api"},
      {"http://user@h:8080/api", "http://user@h:8080/api"},
      {"http://h:8080/api", "http://h:8080/api"},
      {"no url", "no url"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactPasswordLoosely(c.text), c.shown) << c.text;
}

TEST(Url, ResolvesRedirectLocations) {
  auto base = parseUrl("http://u:pw@h:8/api/uploads/x?q=1");
  ASSERT_TRUE(base);
  struct Case {
    std::string location, resolved;
  } cases[] = {
      {"/next", "http://u:pw@h:8/next"},
      {"next", "http://u:pw@h:8/api/uploads/next"},
      {"../a/./b", "http://u:pw@h:8/api/a/b"},
      {"?r=2", "http://u:pw@h:8/api/uploads/x?r=2"},
      {"//other:9/p", "http://other:9/p"},
      {"https://o/z/../y", "https://o/y"},
      {"HTTP://o/", "http://o/"},
      {"a b/\xc3\xa9", "http://u:pw@h:8/api/uploads/a%20b/%C3%A9"},
      {"http://o/a b", "http://o/a%20b"},
      {"ftp://o/", "ftp://o/"},
  };
  for (const Case& c : cases) {
    auto r = resolveReference(*base, c.location);
    ASSERT_TRUE(r) << c.location;
    EXPECT_EQ(r->text(), c.resolved) << c.location;
  }
  EXPECT_EQ(base->text(), "http://u:pw@h:8/api/uploads/x?q=1") << "the base stays as it was";
  EXPECT_EQ(resolveReference(*base, "/next")->shown(), "http://u:***@h:8/next");
  for (std::string_view bad : {"http://h/%", "http://h:99999/", "http://h/\x01", "++://%39.1/",
                                "///%33/", "http:/%33/", "///\0/"}) {
    EXPECT_FALSE(resolveReference(*base, bad)) << bad;
  }
}

}  // namespace
}  // namespace hoistr::service

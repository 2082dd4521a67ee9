#include "service/url.h"

#include <gtest/gtest.h>

namespace hoistr::service {
namespace {

TEST(Url, ParsesComponentsAsWritten) {
  auto u = parseUrl("HTTPS://user:p%40ss@Example.COM:8443/a//b/../c?x=1&y=%20#frag");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->password, "p%40ss");
  EXPECT_EQ(u->host, "Example.COM");
  EXPECT_EQ(u->hostName(), "example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a//b/../c");
  EXPECT_EQ(u->query, "x=1&y=%20");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->redacted(), "https://user:***@Example.COM:8443/a//b/../c?x=1&y=%20#frag");
  EXPECT_EQ(u->requestText(), "https://user:p%40ss@Example.COM:8443/a//b/../c?x=1&y=%20");

  auto v6 = parseUrl("http://[::1]:80/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->hostName(), "::1");
  EXPECT_EQ(parseUrl("http://h")->portOrDefault(), "80");
  EXPECT_EQ(parseUrl("https://h")->portOrDefault(), "443");
}

TEST(Url, RequestTextEncodesWhatCannotStandInARequestLine) {
  EXPECT_EQ(parseUrl("http://h/a b/é|")->requestText(), "http://h/a%20b/%C3%A9%7C");
}

TEST(Url, ReportsWhyATextIsNoUrl) {
  struct Case {
    std::string text, cause;
  } cases[] = {
      {"http://h/\x01", "invalid control character in URL"},
      {"http://h/a\x7f", "invalid control character in URL"},
      {"://h/", "missing protocol scheme"},
      {"http://h:port/", "invalid port \":port\" after host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://h/%zz", "invalid URL escape \"%zz\""},
      {"http://h/%4", "invalid URL escape \"%4\""},
      {"http://a b/", "invalid character \" \" in host name"},
      {"http://[::1/", "missing ']' in host"},
      {"1http://h/", "first path segment in URL cannot contain colon"},
  };
  for (const Case& c : cases) {
    auto u = parseUrl(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().message(), c.cause) << c.text;
  }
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

TEST(Url, EscapesAnAtSignOfTheUserInfoForTheClient) {
  auto u = parseUrl("http://us@er:p@ss@h/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->requestText(), "http://us%40er:p%40ss@h/");
  EXPECT_EQ(u->text(), "http://us@er:p@ss@h/");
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
  };
  for (const Case& c : cases) {
    auto r = resolveReference(*base, c.location);
    ASSERT_TRUE(r) << c.location;
    EXPECT_EQ(r->text(), c.resolved) << c.location;
  }
  EXPECT_FALSE(resolveReference(*base, "http://h/%"));
}

}  // namespace
}  // namespace hoistr::service

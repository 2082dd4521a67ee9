/*
 * Runs parseOptions on argument lists and checks the resulting fields or the exact error text.
 * Each list begins with a program name, which the parser skips. The cases cover the defaults, the
 * range of the read timeout, both ways of giving a value, the early return on help and the refused
 * listen addresses.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace hoistr::server {
namespace {

TEST(ServerOptions, DefaultsComeFromTheClientsServiceUrl) {
  auto o = parseOptions({"hoistr-server"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->mode, ServerOptions::Mode::kServe);
  EXPECT_EQ(o->host, "127.0.0.1");
  EXPECT_EQ(o->port, HOISTR_SERVER_DEFAULT_PORT);
  EXPECT_EQ(o->dataDir, "./hoistr-data");
  EXPECT_FALSE(o->discard);
  EXPECT_EQ(o->readTimeoutSeconds, 60);
}

TEST(ServerOptions, TheReadTimeoutIsAWholeNumberOfSecondsUpToADay) {
  // Both ends of the range are included: 1 and 86400 are accepted, while 0 and 86401 are refused
  // below.
  for (auto [text, seconds] : {std::pair{"1", 1}, {"90", 90}, {"86400", 86400}}) {
    auto o = parseOptions({"s", "--read-timeout", text});
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->readTimeoutSeconds, seconds);
  }
  // "999999" has six digits and fails on its length, before any conversion; "86401" is converted
  // and fails on the maximum.
  for (const char* bad : {"0", "01", "-1", "1.5", "2s", "86401", "999999"}) {
    auto o = parseOptions({"s", std::string("--read-timeout=") + bad});
    ASSERT_FALSE(o) << bad;
    EXPECT_EQ(
        o.error().message(),
        std::string("--read-timeout wants a whole number of seconds from 1 to 86400, not \"") +
            bad + "\"");
  }
}

TEST(ServerOptions, ValuesAreTakenInBothSpellings) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    int port;
    std::string data;
  } cases[] = {
      {{"--listen", "0.0.0.0:9000", "--data", "/srv/d"}, "0.0.0.0", 9000, "/srv/d"},
      {{"--listen=localhost:0", "--data=d"}, "localhost", 0, "d"},
      {{"--listen", "[::1]:8080"}, "::1", 8080, "./hoistr-data"},
      {{"create", "--data", "x"}, "127.0.0.1", HOISTR_SERVER_DEFAULT_PORT, "x"},
  };
  // Each row is appended to the program name, so "create" lands at index 1, the one place where it
  // is taken as the mode.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"hoistr-server"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = parseOptions(args);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
    EXPECT_EQ(o->dataDir, c.data);
  }
  auto tls = parseOptions({"s", "--tls-cert", "c.pem", "--tls-key=k.pem", "--discard"});
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->tlsCert, "c.pem");
  EXPECT_EQ(tls->tlsKey, "k.pem");
  EXPECT_TRUE(tls->discard);
  auto create = parseOptions({"s", "create"});
  ASSERT_TRUE(create);
  EXPECT_EQ(create->mode, ServerOptions::Mode::kCreate);
}

TEST(ServerOptions, HelpWinsOverEverythingAfterIt) {
  // The parser returns at --help and does not reach --bogus, which would be an error in any other
  // run.
  auto o = parseOptions({"s", "--data", "d", "--help", "--bogus"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->mode, ServerOptions::Mode::kHelp);
}

TEST(ServerOptions, ListenAddressesOutsideTheFormatAreRefused) {
  // "[::1]8080" is split at the last colon inside the brackets, into "[:" and "1]8080", and the
  // host is then too short. "host:123456" fails on the length of the port.
  for (const char* bad : {"8780", ":8780", "host:", "host:port", "host:123456", "[::1]8080",
                          "[]:80", "::1:80", "host:-1"}) {
    auto o = parseOptions({"s", "--listen", bad});
    ASSERT_FALSE(o) << bad;
    EXPECT_EQ(o.error().message(), std::string("--listen wants HOST:PORT, not \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace hoistr::server

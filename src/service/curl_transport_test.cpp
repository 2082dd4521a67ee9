// The libcurl transport's limits on a connection that stands: a part whose body
// no longer goes out, and a link that no longer answers.
#include "service/curl_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/service.h"
#include "support/fake_http_server.h"

namespace hoistr::service {
namespace {

using testing::FakeHttpServer;
using testing::Interception;
using testing::RecordedRequest;
using testing::Reply;

const std::string kFileDigest(64, 'f');
const std::string kPartDigest(64, 'e');
constexpr size_t kMiB = 1 << 20;

class StringReader : public platform::Reader {
 public:
  explicit StringReader(const std::string& data) : data_(data) {}
  platform::ReadResult read(char* buffer, size_t size) override {
    size_t n = std::min(size, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return {n, Error::OK()};
  }
  void close() override {}

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

class CurlTransportLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(initCurl().ok()); }

  static std::unique_ptr<Transport> clientWithStallLimit(std::chrono::milliseconds limit) {
    return newCurlTransport(TransportSettings{.userAgent = userAgent(), .bodyStallLimit = limit});
  }
  static std::string putUrl(const std::string& base) {
    return base + "/api/uploads/abc-123?file_digest=" + kFileDigest +
           "&filename=file.bin&part_digest=" + kPartDigest + "&part_number=1";
  }
  static PutOutcome put(Transport& client, const std::string& url, const std::string& body) {
    StringReader reader(body);
    return putPart(client, Endpoint{url, "abc-123", "/tmp/file.bin"}, kFileDigest, 1, kPartDigest,
                   reader);
  }
};

// A body far larger than the sockets' buffers, so that a peer that stops reading
// holds it back: the part fails at the stall limit, with a cause that says so.
// A service that reads the whole body and is slow to answer is waited for.
TEST_F(CurlTransportLimits, APartWhoseBodyStopsGoingOutFailsAtTheStallLimit) {
  const std::string body(60 * kMiB, 'p');
  auto client = clientWithStallLimit(std::chrono::seconds(1));
  {
    SCOPED_TRACE("the service stops reading after 1 MiB");
    FakeHttpServer server(
        [](const RecordedRequest&) { return Reply::status(201, "Created"); },
        FakeHttpServer::Options{.keepBodies = false, .intercept = [](const RecordedRequest&) {
                                  return std::optional(Interception{Interception::kStall, kMiB});
                                }});
    PutOutcome out = put(*client, server.url(), body);
    EXPECT_EQ(out.kind, PutOutcome::NoResponse);
    EXPECT_EQ(out.text,
              "Put \"" + putUrl(server.url()) + "\": no progress sending the part for 1 s");
    EXPECT_TRUE(out.linkDown);
  }
  {
    SCOPED_TRACE("the service takes the whole body, then answers well after the limit");
    FakeHttpServer server(
        [](const RecordedRequest&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2500));
          return Reply::status(201, "Created");
        },
        FakeHttpServer::Options{.keepBodies = false});
    PutOutcome out = put(*client, server.url(), body);
    EXPECT_EQ(out.kind, PutOutcome::Accepted) << out.text;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].bodySize, body.size());
  }
}

// A port of 127.0.0.1 where nothing listens.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether a part's failure is silence past a time limit, for the run to stop
// sending parts to a dead link: a stalled body is (above); a connection refused
// or reset (a service restarting), one closed without an answer, and an answer
// are the far end answering.
TEST_F(CurlTransportLimits, APartsFailureSaysWhetherItWasSilence) {
  const std::string body(kMiB, 'p');
  auto client = clientWithStallLimit(std::chrono::seconds(1));
  int port = closedPort();
  ASSERT_GT(port, 0);
  PutOutcome refused = put(*client, "http://127.0.0.1:" + std::to_string(port), body);
  EXPECT_EQ(refused.kind, PutOutcome::NoResponse);
  EXPECT_FALSE(refused.linkDown) << refused.text;

  FakeHttpServer resetting([](const RecordedRequest&) { return Reply::status(201, "Created"); },
                           FakeHttpServer::Options{.intercept = [](const RecordedRequest&) {
                             return std::optional(Interception{Interception::kReset, 1000});
                           }});
  PutOutcome reset = put(*client, resetting.url(), body);
  EXPECT_EQ(reset.kind, PutOutcome::NoResponse);
  EXPECT_FALSE(reset.linkDown) << reset.text;

  FakeHttpServer hangingUp({Reply::hangUp()});
  PutOutcome closed = put(*client, hangingUp.url(), body);
  EXPECT_EQ(closed.kind, PutOutcome::NoResponse);
  EXPECT_FALSE(closed.linkDown) << closed.text;

  FakeHttpServer failing({Reply::status(500, "Internal Server Error")});
  PutOutcome answered = put(*client, failing.url(), body);
  EXPECT_EQ(answered.kind, PutOutcome::OtherStatus);
  EXPECT_FALSE(answered.linkDown);
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

// The sockets of this process connected to 127.0.0.1 at the port.
std::vector<int> socketsConnectedTo(int port) {
  std::vector<int> found;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port &&
        peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      found.push_back(fd);
    }
  }
  return found;
}

// The connection that a request leaves open for the next one carries the limits
// that give up a dead link after about two and a half minutes: keep-alive probes
// after 30 s of silence, every 30 s, three of them, and 150 s for unacknowledged
// data, beyond the body's stall limit of 120 s, which thus always comes first
// for a body that stopped going out; and it is paced.
TEST_F(CurlTransportLimits, EveryConnectionGivesUpADeadLinkAfterTheStallLimit) {
  FakeHttpServer server({Reply::status(200, "OK")});
  auto client = newCurlTransport(TransportSettings{.userAgent = userAgent()});
  ASSERT_TRUE(uploadExists(*client, Endpoint{server.url(), "abc-123", "/tmp/file.bin"}).exists);
  std::vector<int> sockets = socketsConnectedTo(server.port());
  ASSERT_EQ(sockets.size(), 1u) << "the connection kept for the next request";
  int fd = sockets[0];
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 150'000);
  // Paced: any highest rate but "none" (all bits set) turns pacing on.
  unsigned long rate = 0;
  socklen_t size = sizeof rate;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, &size), 0);
  EXPECT_NE(rate, ~0UL);
}

#ifdef HOISTR_TEST_HOOKS
constexpr bool kTestHooks = true;
#else
constexpr bool kTestHooks = false;
#endif

// The setting that lets the system tests shorten the stall limit can neither
// remove the limit nor lengthen it; a build without the test hooks, as a
// package is, does not read it at all.
TEST(TransportSettingsFromEnvironment, TheTestStallLimitStaysWithinOneTo120Seconds) {
  using std::chrono::seconds;
  struct Case {
    std::optional<std::string> value;
    seconds limit;
    const char* why;
  } cases[] = {
      {std::nullopt, seconds(120), "unset: the real limit"},
      {"3", seconds(3), "a whole number within the bounds"},
      {"120", seconds(120), "the upper bound"},
      {"0", seconds(1), "no limit is not to be had"},
      {"-5", seconds(1), "nor a negative one"},
      {"-99999999999999999999999", seconds(1), "nor one past the integers"},
      {"600", seconds(120), "never longer than 120 s"},
      {"99999999999999999999999", seconds(120), "even past the integers"},
      {"", seconds(120), "not a number"},
      {"off", seconds(120), "not a number"},
      {"5s", seconds(120), "not a whole number"},
      {" 5", seconds(120), "not a whole number"},
  };
  const char* name = "HOISTR_TEST_BODY_STALL_SECONDS";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)") + ": " + c.why);
    if (c.value) {
      ::setenv(name, c.value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
    EXPECT_EQ(transportSettingsFromEnvironment(userAgent()).bodyStallLimit,
              kTestHooks ? c.limit : seconds(120));
  }
  ::unsetenv(name);
}

}  // namespace
}  // namespace hoistr::service

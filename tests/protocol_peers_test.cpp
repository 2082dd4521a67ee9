// The service requests against real peers: nginx with TLS and HTTP/2 in front
// of a recording backend, and tinyproxy as the forward proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "service/curl_transport.h"
#include "service/service.h"
#include "service/transport.h"
#include "service/url.h"
#include "support/fake_http_server.h"
#include "support/process.h"
#include "support/real_peers.h"

namespace hoistr::service {
namespace {

using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::Reply;
using ::testing::StartsWith;

// The tests that put parts or finalize pass this one digest, and the backend compares neither it
// nor the part digests with the bytes it gets.
const std::string kFileDigest(64, 'f');

// Serves a string from memory and keeps its own position, so each part needs a reader of its own,
// and one that has been read to the end can't be used for a second put.
class MemoryReader : public platform::Reader {
 public:
  // Reads the caller's string, which must outlive the reader.
  explicit MemoryReader(const std::string& data) : data_(data) {}
  platform::ReadResult read(char* buffer, size_t size) override {
    // At the end of the data n becomes 0 and the result is still OK, so zero bytes mean the end.
    // With a buffer of 4, "bytes" comes as 4, 1 and then 0 bytes.
    size_t n = std::min(size, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return {n, Error::OK()};
  }

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

// The default ID appears literally in the URLs the tests expect; the ID "custom" selects the other
// branch of the backend.
struct Command : Endpoint {
  explicit Command(const std::string& api, const std::string& id = "abc-123")
      : Endpoint{api, id, "/data/file.bin"} {}
};

// The backend of the service: 200 to HEAD, 201 to PUT, a JSON object to POST;
// the upload ID "custom" gets answers with custom reason phrases.
Reply service(const RecordedRequest& r) {
  // A prefix, because the target of a PUT goes on with a query. It comes before the checks on the
  // method, so here everything but POST gets 404.
  if (r.target.starts_with("/api/uploads/custom")) {
    return r.method == "POST" ? Reply::status(201, "Made It") : Reply::status(404, "Gone Fishing");
  }
  if (r.method == "HEAD") return Reply::status(200, "OK");
  if (r.method == "PUT") return Reply::status(201, "Created");
  return Reply::status(200, "OK", {}, R"({"slug":"the-slug","token":"the-token"})");
}

// Bytes that depend on the part number, so swapped parts are noticed: part 1 starts 1, 32, 63 and
// part 2 starts 2, 33, 64. The pattern repeats every 253 bytes, which fits no power of two: losing
// a block of 16384 bytes would shift it by 192 and show.
std::string partBytes(int nr, size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + nr) % 253);
  return s;
}

class RealPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(initCurl().ok()); }

  RealPeers() : certs(testing::makeTestCertificates(dir, {alias})) {}

  // Replaces any user agent in the settings, so the requests carry the value the tests compare
  // with.
  static std::unique_ptr<Transport> clientWith(TransportSettings settings) {
    settings.userAgent = userAgent();
    return newCurlTransport(std::move(settings));
  }

  // Plain HTTP to the backend without nginx. The host given here decides whether the proxy rules
  // apply.
  std::string backendVia(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(backend.port());
  }

  // Members are initialised in the order they are declared: certs is made from dir and alias, so
  // both must stay above it.
  const std::string alias = testing::loopbackAlias();
  testing::TempDir dir;
  testing::TestCertificates certs;
  // Each test gets a new fixture and so an empty list of requests, which the checks for "nothing
  // arrived" rely on.
  FakeHttpServer backend{service};
};

TEST_F(RealPeers, Http2OverTlsCarriesParallelPutsOnOneClient) {
  testing::TlsFrontend front(backend.url(), certs);
  auto client = clientWith({.caFile = certs.caFile});
  Command cmd(front.url());

  // Sent through the transport itself, to see the protocol version and the status text.
  Result<HttpResponse> head = client->exchange(
      HttpRequest{.method = "HEAD", .url = *parseUrl(front.url() + "/api/uploads/abc-123")});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->httpMajorVersion, 2);
  // HTTP/2 transmits only the number, so the client has to supply the "OK".
  EXPECT_EQ(head->statusText, "200 OK");
  EXPECT_TRUE(uploadExists(*client, cmd).exists);

  constexpr int kParts = 4;
  std::vector<std::string> bodies;
  // Each part is 3 MiB plus its number, so the lengths differ too. The list is complete before a
  // thread starts, since the readers keep references into it.
  for (int nr = 1; nr <= kParts; ++nr) bodies.push_back(partBytes(nr, (3 << 20) + nr));
  // Filled with a failure, so a slot that no worker wrote fails the check below.
  std::vector<PutOutcome> outcomes(kParts, PutOutcome{PutOutcome::NoResponse, "not run"});
  std::vector<std::thread> workers;
  for (int i = 0; i < kParts; ++i) {
    // The index is copied because the loop goes on changing it. Each worker writes only its own
    // slot, so no lock is needed.
    workers.emplace_back([&, i] {
      MemoryReader reader(bodies[i]);
      outcomes[i] = putPart(*client, cmd, kFileDigest, i + 1, std::string(64, 'a' + i), reader);
    });
  }
  for (std::thread& t : workers) t.join();
  for (const PutOutcome& out : outcomes) EXPECT_EQ(out.kind, PutOutcome::Accepted) << out.text;

  std::map<std::string, RecordedRequest> puts;
  for (const RecordedRequest& r : backend.requests()) {
    // Parallel parts arrive in any order, so they are filed by number. The key runs to the end of
    // the target, so part_number has to be the last parameter for the lookup below to find it.
    if (r.method == "PUT") puts[r.target.substr(r.target.find("part_number="))] = r;
  }
  ASSERT_EQ(puts.size(), static_cast<size_t>(kParts));
  for (int nr = 1; nr <= kParts; ++nr) {
    const RecordedRequest& r = puts["part_number=" + std::to_string(nr)];
    // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of body.
    EXPECT_TRUE(r.body == bodies[nr - 1]) << "part " << nr << " arrived changed";
    // nginx passes a body of unannounced length on as chunks.
    EXPECT_TRUE(r.chunked) << "part " << nr << " came with a length";
    EXPECT_EQ(r.header("User-Agent"), userAgent());
  }

  FinalizeOutcome fin = finalizeUpload(*client, cmd, kFileDigest);
  EXPECT_EQ(fin.kind, FinalizeOutcome::Finalized) << fin.text;
  EXPECT_EQ(fin.slug, "the-slug");
  EXPECT_EQ(fin.token, "the-token");
  RecordedRequest post = backend.requests().back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header("Content-Length"), "0");
}

TEST_F(RealPeers, Http2StatusTextIsTheStandardPhrase) {
  testing::TlsFrontend front(backend.url(), certs);
  auto client = clientWith({.caFile = certs.caFile});
  Command cmd(front.url(), "custom");
  const std::string bytes = "bytes";
  MemoryReader reader(bytes);
  PutOutcome put = putPart(*client, cmd, kFileDigest, 1, std::string(64, 'a'), reader);
  // The backend said "Gone Fishing", but HTTP/2 has no field for a phrase, so the text expected is
  // the standard one for the number.
  EXPECT_EQ(put.kind, PutOutcome::OtherStatus);
  EXPECT_EQ(put.text, "404 Not Found");
  FinalizeOutcome fin = finalizeUpload(*client, cmd, kFileDigest);
  // A 201 doesn't count as finalized, although it is a success status.
  EXPECT_EQ(fin.kind, FinalizeOutcome::Refused);
  EXPECT_EQ(fin.text, "201 Created");
}

TEST_F(RealPeers, UntrustedCertificateFailsWithAClearMessage) {
  testing::TlsFrontend front(backend.url(), certs);
  ExistsOutcome untrusted = uploadExists(*clientWith({}), Command(front.url()));
  EXPECT_FALSE(untrusted.exists);
  EXPECT_THAT(untrusted.error.message(),
              StartsWith("Head \"" + front.url() + "/api/uploads/abc-123\": "));
  EXPECT_THAT(untrusted.error.message(), HasSubstr("SSL certificate problem"));

  // Trusted, but the certificate does not name 127.0.0.2.
  ExistsOutcome mismatch =
      uploadExists(*clientWith({.caFile = certs.caFile}), Command(front.url("127.0.0.2")));
  EXPECT_FALSE(mismatch.exists);
  EXPECT_THAT(mismatch.error.message(), HasSubstr("'127.0.0.2'"));
  // Both handshakes failed before a request could be sent, so nginx had nothing to pass on.
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(RealPeers, TrustedRootsCanComeFromSslCertFile) {
  testing::TlsFrontend front(backend.url(), certs);
  setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
  TransportSettings settings = transportSettingsFromEnvironment(userAgent());
  // The environment belongs to the whole process; left set, the variable would reach later tests.
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(settings.caFile, certs.caFile);
  ExistsOutcome out = uploadExists(*newCurlTransport(settings), Command(front.url()));
  EXPECT_TRUE(out.exists) << out.error.message();
}

TEST_F(RealPeers, ProxyCarriesHttpAndTunnelsHttpsButNotLoopback) {
  testing::ForwardProxy proxy;
  testing::TlsFrontend front(backend.url(), certs);
  auto client =
      clientWith({.proxies = ProxyRules({.httpProxy = proxy.url(), .httpsProxy = proxy.url()}),
                  .caFile = certs.caFile});

  ExistsOutcome plain = uploadExists(*client, Command(backendVia(alias)));
  ASSERT_TRUE(plain.exists) << plain.error.message();
  // The proxy adds Via to plain requests it forwards, so the header tells which way a request
  // came.
  EXPECT_THAT(backend.requests().back().header("Via").value_or(""), HasSubstr("tinyproxy"));

  ExistsOutcome tunnelled = uploadExists(*client, Command(front.url(alias)));
  ASSERT_TRUE(tunnelled.exists) << tunnelled.error.message();
  EXPECT_FALSE(backend.requests().back().header("Via"));  // a tunnel adds nothing
  EXPECT_THAT(proxy.log(), HasSubstr("CONNECT " + alias + ":" + std::to_string(front.port())));

  // The same client with the same proxy settings: these two hosts go direct, whereas the alias
  // above went through the proxy.
  for (const std::string& host : {std::string("localhost"), std::string("127.0.0.1")}) {
    ASSERT_TRUE(uploadExists(*client, Command(backendVia(host))).exists) << host;
    EXPECT_FALSE(backend.requests().back().header("Via")) << host;
  }
}

TEST_F(RealPeers, NoProxyFromTheEnvironmentGoesDirect) {
  testing::ForwardProxy proxy;
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  // The space after the comma is deliberate: the alias must still be recognised as the second
  // entry.
  setenv("NO_PROXY", ("example.org, " + alias).c_str(), 1);
  unsetenv("no_proxy");
  TransportSettings bypass = transportSettingsFromEnvironment(userAgent());
  unsetenv("NO_PROXY");
  // Both settings are read before any request and the variables are then cleared, so the routes
  // below can come only from the settings.
  TransportSettings through = transportSettingsFromEnvironment(userAgent());
  unsetenv("HTTP_PROXY");

  ASSERT_TRUE(uploadExists(*newCurlTransport(bypass), Command(backendVia(alias))).exists);
  EXPECT_FALSE(backend.requests().back().header("Via"));
  ASSERT_TRUE(uploadExists(*newCurlTransport(through), Command(backendVia(alias))).exists);
  EXPECT_TRUE(backend.requests().back().header("Via"));
}

// libcurl reads no_proxy and NO_PROXY by rules of its own (lower case first; a
// leading "." matches the domain itself); where they differ from ours, ours
// alone decide, and the request goes through the proxy.
TEST_F(RealPeers, OnlyOurRulesReadNoProxy) {
  testing::ForwardProxy proxy;
  // In the second case NO_PROXY doesn't list the alias but no_proxy does; going through the proxy
  // shows that the upper-case variable decided.
  struct Case {
    std::string upper, lower;
  } cases[] = {
      {"." + alias, ""},
      {"example.org", alias},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("NO_PROXY=" + c.upper + " no_proxy=" + c.lower);
    setenv("HTTP_PROXY", proxy.url().c_str(), 1);
    setenv("NO_PROXY", c.upper.c_str(), 1);
    if (c.lower.empty()) {
      unsetenv("no_proxy");
    } else {
      setenv("no_proxy", c.lower.c_str(), 1);
    }
    ExistsOutcome out =
        uploadExists(*newCurlTransport(transportSettingsFromEnvironment(userAgent())),
                     Command(backendVia(alias)));
    // Cleared only after the request, so that libcurl could have seen the variables, but before
    // the ASSERT, which leaves the test when it fails.
    unsetenv("HTTP_PROXY");
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
    ASSERT_TRUE(out.exists) << out.error.message();
    EXPECT_THAT(backend.requests().back().header("Via").value_or(""), HasSubstr("tinyproxy"));
  }
}

TEST_F(RealPeers, AProxyThatIsDownLeavesThePartWithoutResponse) {
  int down = testing::freePort();
  auto client = clientWith(
      {.proxies = ProxyRules({.httpProxy = "http://127.0.0.1:" + std::to_string(down)})});
  const std::string bytes = "bytes";
  MemoryReader reader(bytes);
  PutOutcome out =
      putPart(*client, Command(backendVia(alias)), kFileDigest, 1, std::string(64, 'a'), reader);
  EXPECT_EQ(out.kind, PutOutcome::NoResponse);
  EXPECT_THAT(out.text, StartsWith("Put \"" + backendVia(alias) + "/api/uploads/abc-123?"));
  // The backend was running all the while, so an empty list shows that the client didn't fall back
  // to a direct connection.
  EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace hoistr::service

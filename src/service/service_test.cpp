#include "service/service.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <map>
#include <memory>

#include "platform/thread_annotations.h"
#include "service/curl_transport.h"
#include "support/fake_http_server.h"

// libcurl's allocations, made to fail on demand: this test binary defines them
// in place of libcurl's own, which they call otherwise. POSIX only: on Windows
// libcurl is linked in statically, with no shared library's definition to call on.
#ifndef _WIN32
namespace {
std::atomic<bool> failContentTypeHeader{false}, failShareInit{false};

template <typename Fn>
Fn libcurls(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" curl_slist* curl_slist_append(curl_slist* list, const char* line) {
  static auto next = libcurls<curl_slist* (*)(curl_slist*, const char*)>("curl_slist_append");
  if (failContentTypeHeader && std::string_view(line).starts_with("Content-Type")) return nullptr;
  return next(list, line);
}

extern "C" CURLSH* curl_share_init() {
  static auto next = libcurls<CURLSH* (*)()>("curl_share_init");
  return failShareInit ? nullptr : next();
}
#endif

namespace hoistr::service {
namespace {

using ::testing::EndsWith;
using testing::FakeHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using testing::Reply;
using ::testing::StartsWith;

const std::string kFileDigest(64, 'f');
const std::string kPartDigest(64, 'e');

// The bytes of a string, handed out in pieces of at most `piece` bytes.
class MemoryReader : public platform::Reader {
 public:
  explicit MemoryReader(std::string data, size_t piece = SIZE_MAX)
      : data_(std::move(data)), piece_(piece) {}
  platform::ReadResult read(char* buffer, size_t size) override {
    size_t n = std::min({size, piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return {n, Error::OK()};
  }
  void close() override { ++closed; }
  size_t consumed() const { return pos_; }
  int closed = 0;

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

// Yields some bytes, then fails.
class FailingReader : public platform::Reader {
 public:
  platform::ReadResult read(char* buffer, size_t size) override {
    if (calls_++ == 0) {
      size_t n = std::min<size_t>(size, 1000);
      std::fill_n(buffer, n, 'x');
      return {n, Error::OK()};
    }
    return {0, Error("read error: disk gone")};
  }

 private:
  int calls_ = 0;
};

struct Command : Endpoint {
  explicit Command(const std::string& api, const std::string& id = "abc-123",
                   const std::string& path = "/tmp/file.bin")
      : Endpoint{api, id, path} {}
};

class Service : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(initCurl().ok()); }

  Service() : client(newCurlTransport(TransportSettings{.userAgent = userAgent()})) {}

  PutOutcome put(const Endpoint& cmd, const std::string& body = "part bytes", int64_t nr = 1) {
    MemoryReader reader(body);
    return putPart(*client, cmd, kFileDigest, nr, kPartDigest, reader);
  }

  // A port where nothing listens: that of a server that is gone.
  static int refusedPort() {
    auto gone = std::make_unique<FakeHttpServer>(std::vector<Reply>{Reply::hangUp()});
    return gone->port();
  }

  std::unique_ptr<Transport> client;
};

TEST_F(Service, ExistsIsTrueOnlyFor200) {
  struct Case {
    Reply reply;
    bool exists;
  } cases[] = {
      {Reply::status(200, "OK"), true},
      {Reply::status(404, "Not Found"), false},
      {Reply::status(401, "Unauthorized"), false},
      {Reply::status(500, "Internal Server Error"), false},
      {Reply::status(204, "No Content"), false},
  };
  for (const Case& c : cases) {
    FakeHttpServer server({c.reply});
    ExistsOutcome out = uploadExists(*client, Command(server.url()));
    EXPECT_EQ(out.exists, c.exists) << c.reply.bytes;
    EXPECT_TRUE(out.error.ok()) << out.error.message();
  }
}

TEST_F(Service, ExistsSendsABareHead) {
  FakeHttpServer server({Reply::status(200, "OK", {{"Content-Length", "5"}})});
  ASSERT_TRUE(uploadExists(*client, Command(server.url() + "/", "id_1.x~")).exists);
  RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(r.method, "HEAD");
  EXPECT_EQ(r.target, "//api/uploads/id_1.x~");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.header("User-Agent"), std::string("hoistr/") + HOISTR_BUILD_VERSION);
  EXPECT_FALSE(r.header("Accept-Encoding"));
  EXPECT_FALSE(r.header("Content-Type"));
  EXPECT_FALSE(r.header("Cookie"));
  EXPECT_FALSE(r.header("Authorization"));
}

TEST_F(Service, ExistsWithoutAnswerCarriesTheClientMessage) {
  int port = refusedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  ExistsOutcome out = uploadExists(*client, Command(url));
  EXPECT_FALSE(out.exists);
  EXPECT_THAT(out.error.message(), StartsWith("Head \"" + url + "/api/uploads/abc-123\": "));
  EXPECT_THAT(out.error.message(), HasSubstr("onnect"));
}

TEST_F(Service, PasswordInTheUrlIsSentAsBasicAuthAndNeverShown) {
  FakeHttpServer server({Reply::status(200, "OK")});
  std::string withUser = "http://user:secret@127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE(uploadExists(*client, Command(withUser)).exists);
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");

  int port = refusedPort();
  std::string refused = "http://user:secret@127.0.0.1:" + std::to_string(port);
  std::string shown = "http://user:***@127.0.0.1:" + std::to_string(port);
  std::string exists = uploadExists(*client, Command(refused)).error.message();
  EXPECT_THAT(exists, StartsWith("Head \"" + shown + "/api/uploads/abc-123\": "));
  PutOutcome put = this->put(Command(refused));
  EXPECT_EQ(put.kind, PutOutcome::NoResponse);
  EXPECT_THAT(put.text, StartsWith("Put \"" + shown + "/api/uploads/abc-123?file_digest="));
  FinalizeOutcome fin = finalizeUpload(*client, Command(refused), kFileDigest);
  EXPECT_EQ(fin.kind, FinalizeOutcome::NoResponse);
  EXPECT_THAT(fin.text, StartsWith("Post \"" + shown + "/api/uploads/abc-123/" + kFileDigest +
                                   "/_finalize\": "));
  PutOutcome unparsable = this->put(Command("http://user:secret@h:port"));
  EXPECT_EQ(unparsable.kind, PutOutcome::NotBuilt);
  for (const std::string& text : {exists, put.text, fin.text, unparsable.text}) {
    EXPECT_THAT(text, Not(HasSubstr("secret")));
  }
}

// A password with an unescaped "#" or "/", or a broken "%" escape, keeps the URL
// from parsing or makes the URL rules see no password; a text without a scheme
// has no authority at all. No message shows any piece of the password then.
TEST_F(Service, APasswordTheUrlRulesCannotFindIsNeverShown) {
  struct Case {
    std::string api, message;
  } cases[] = {
      {"http://user:pa55#w0rd@127.0.0.1:1",
       "parse \"http://user:***@127.0.0.1:1/api/uploads/abc-123\": invalid userinfo"},
      {"http://user:pa55/w0rd@127.0.0.1:1",
       "parse \"http://user:***@127.0.0.1:1/api/uploads/abc-123\": invalid userinfo"},
      {"http://user:pa55%w0rd@127.0.0.1:1",
       "parse \"http://user:***@127.0.0.1:1/api/uploads/abc-123\": invalid userinfo"},
      {"http://user:pa55w0rd@127.0.0.1:port",
       std::string("parse \"http://user:***@127.0.0.1:port/api/uploads/abc-123\": ") +
           curl_url_strerror(CURLUE_BAD_PORT_NUMBER)},
      // No "//" after the scheme: libcurl refuses it.
      {"user:pa55w0rd@127.0.0.1:1",
       std::string("parse \"user:***@127.0.0.1:1/api/uploads/abc-123\": ") +
           curl_url_strerror(CURLUE_BAD_SLASHES)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    ExistsOutcome out = uploadExists(*client, Command(c.api));
    EXPECT_FALSE(out.exists);
    EXPECT_EQ(out.error.message(), c.message);
    EXPECT_THAT(out.error.message(), Not(HasSubstr("pa55")));
    EXPECT_THAT(out.error.message(), Not(HasSubstr("w0")));
  }
}

// libcurl names a proxy setting it cannot use in full; its password stays hidden.
TEST_F(Service, APasswordInTheProxySettingIsNeverShown) {
  for (const std::string proxy : {"foo://user:pa55w0rd@proxy:1", "http://user:pa55w0rd@[proxy:1"}) {
    SCOPED_TRACE(proxy);
    auto viaProxy = newCurlTransport(
        TransportSettings{.userAgent = userAgent(), .proxies = ProxyRules({.httpProxy = proxy})});
    ExistsOutcome out = uploadExists(*viaProxy, Command("http://service.invalid"));
    EXPECT_FALSE(out.exists);
    EXPECT_THAT(out.error.message(), StartsWith("Head \"http://service.invalid/api/uploads/"));
    EXPECT_THAT(out.error.message(), HasSubstr("user:***@"));
    EXPECT_THAT(out.error.message(), Not(HasSubstr("pa55")));
  }
}

TEST_F(Service, PutStreamsTheBodyChunkedWithTheEncodedQuery) {
  FakeHttpServer server({Reply::status(201, "Created")});
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  MemoryReader reader(body, 100000);
  Command cmd(server.url(), "abc-123", "C:\\Users\\me\\my file+1 Grüße.tar.gz");
  PutOutcome out = putPart(*client, cmd, kFileDigest, 10, kPartDigest, reader);
  EXPECT_EQ(out.kind, PutOutcome::Accepted);
  EXPECT_EQ(reader.consumed(), body.size());
  EXPECT_EQ(reader.closed, 1);

  RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/api/uploads/abc-123?file_digest=" + kFileDigest +
                          "&filename=my+file%2B1+Gr%C3%BC%C3%9Fe.tar.gz&part_digest=" +
                          kPartDigest + "&part_number=10");
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.header("Content-Length"));
  EXPECT_FALSE(r.header("Expect"));
  EXPECT_FALSE(r.header("Content-Type"));
  EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
  EXPECT_GT(r.chunkSizes.size(), 1u);
  EXPECT_TRUE(r.body == body) << "body differs";
}

TEST_F(Service, PutIsAcceptedOnlyOn201And409) {
  struct Case {
    std::string raw;
    PutOutcome::Kind kind;
    std::string text;
  } cases[] = {
      {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", PutOutcome::Accepted, ""},
      {"HTTP/1.1 409 Conflict\r\nContent-Length: 0\r\n\r\n", PutOutcome::Accepted, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", PutOutcome::OtherStatus, "200 OK"},
      {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
       PutOutcome::OtherStatus, "307 Temporary Redirect"},
      {"HTTP/1.1 308 Permanent Redirect\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
       PutOutcome::OtherStatus, "308 Permanent Redirect"},
      {"HTTP/1.1 500 Disk On Fire\r\nContent-Length: 0\r\n\r\n", PutOutcome::OtherStatus,
       "500 Disk On Fire"},
      {"HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n", PutOutcome::OtherStatus, "503 "},
      {"HTTP/1.1 502\r\nContent-Length: 0\r\n\r\n", PutOutcome::OtherStatus, "502"},
      {"HTTP/1.0 404 Not  Here\r\nContent-Length: 0\r\n\r\n", PutOutcome::OtherStatus,
       "404 Not  Here"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 413 Too Big\r\nContent-Length: 0\r\n\r\n",
       PutOutcome::OtherStatus, "413 Too Big"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server({Reply::raw(c.raw)});
    PutOutcome out = put(Command(server.url()));
    EXPECT_EQ(out.kind, c.kind) << c.raw;
    EXPECT_EQ(out.text, c.text) << c.raw;
    EXPECT_EQ(server.requests().size(), 1u) << c.raw;  // a redirect of a PUT is not followed
  }
}

TEST_F(Service, PutWithoutAnswer) {
  {
    FakeHttpServer server({Reply::hangUp()});
    PutOutcome out = put(Command(server.url()));
    EXPECT_EQ(out.kind, PutOutcome::NoResponse);
    EXPECT_THAT(out.text, StartsWith("Put \"" + server.url() + "/api/uploads/abc-123?"));
  }
  {
    FakeHttpServer server({Reply::status(201, "Created")});
    FailingReader reader;
    PutOutcome out = putPart(*client, Command(server.url()), kFileDigest, 1, kPartDigest, reader);
    EXPECT_EQ(out.kind, PutOutcome::NoResponse);
    EXPECT_THAT(out.text, HasSubstr("\": read error: disk gone"));
  }
  {
    PutOutcome out = put(Command("ftp://127.0.0.1:1"));
    EXPECT_EQ(out.kind, PutOutcome::NoResponse);
    EXPECT_THAT(out.text, StartsWith("Put \"ftp://127.0.0.1:1/api/uploads/abc-123?file_digest="));
    EXPECT_THAT(out.text, HasSubstr("\": unsupported protocol scheme \"ftp\""));
  }
}

TEST_F(Service, AnUnparsableUrlIsNotBuiltAndTheBodyStaysUnread) {
  MemoryReader reader("bytes");
  Command cmd("http://127.0.0.1:port");
  PutOutcome out = putPart(*client, cmd, kFileDigest, 3, kPartDigest, reader);
  EXPECT_EQ(out.kind, PutOutcome::NotBuilt);
  EXPECT_EQ(out.text, "parse \"http://127.0.0.1:port/api/uploads/abc-123?file_digest=" +
                          kFileDigest + "&filename=file.bin&part_digest=" + kPartDigest +
                          "&part_number=3\": " + curl_url_strerror(CURLUE_BAD_PORT_NUMBER));
  EXPECT_EQ(reader.consumed(), 0u);

  ExistsOutcome exists = uploadExists(*client, Command("http://h/\x01"));
  // libcurl 7.88 says which part is bad, 8.x that the input is malformed.
  std::string control = "parse \"http://h/\\x01/api/uploads/abc-123\": ";
  EXPECT_THAT(exists.error.message(),
              ::testing::AnyOf(control + curl_url_strerror(CURLUE_BAD_PATH),
                               control + curl_url_strerror(CURLUE_MALFORMED_INPUT)));
  FinalizeOutcome fin = finalizeUpload(*client, Command("http://h/%zz"), kFileDigest);
  EXPECT_EQ(fin.kind, FinalizeOutcome::NoResponse);
  EXPECT_THAT(fin.text, StartsWith("parse \"http://h/%zz/api/uploads/"));
}

TEST_F(Service, UploadIdWithUrlCharactersStaysOnePathSegment) {
  FakeHttpServer server({Reply::status(200, "OK")});
  ASSERT_TRUE(uploadExists(*client, Command(server.url(), "a?b#c/../d %")).exists);
  ASSERT_TRUE(uploadExists(*client, Command(server.url(), "..")).exists);
  EXPECT_EQ(server.requests().at(0).target, "/api/uploads/a%3Fb%23c%2F..%2Fd%20%25");
  EXPECT_EQ(server.requests().at(1).target, "/api/uploads/%2E%2E");
}

TEST_F(Service, FinalizeSendsAnEmptyJsonPost) {
  FakeHttpServer server({Reply::status(200, "OK", {}, R"({"slug":"s","token":"t"})")});
  FinalizeOutcome out = finalizeUpload(*client, Command(server.url()), kFileDigest);
  EXPECT_EQ(out.kind, FinalizeOutcome::Finalized);
  RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/uploads/abc-123/" + kFileDigest + "/_finalize");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.headerCount("Content-Type"), 1u);
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(r.header("Expect"));
  EXPECT_EQ(r.body, "");
}

TEST_F(Service, FinalizeOutcomes) {
  static const unsigned char gzipped[] = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xab, 0x56, 0x2a, 0xce, 0x29,
      0x4d, 0x57, 0xb2, 0x52, 0x4a, 0xaf, 0xd2, 0x05, 0xb3, 0x74, 0x94, 0x4a, 0xf2, 0xb3, 0x53,
      0xf3, 0x20, 0x22, 0x10, 0x66, 0x2d, 0x00, 0x55, 0x80, 0xea, 0x7c, 0x25, 0x00, 0x00, 0x00};
  std::string gz(reinterpret_cast<const char*>(gzipped), sizeof gzipped);
  using K = FinalizeOutcome::Kind;
  struct Case {
    std::string name;
    Reply reply;
    K kind;
    std::optional<std::string> slug, token;
    std::string text;
  } cases[] = {
      {"object", Reply::status(200, "OK", {}, R"({"slug":"s1","token":"t1"})"), K::Finalized, "s1",
       "t1", ""},
      {"object and text", Reply::status(200, "OK", {}, "{\"slug\":\"s\"}\n{\"token\":1} junk"),
       K::Finalized, "s", std::nullopt, ""},
      {"null", Reply::status(200, "OK", {}, " null"), K::Finalized, std::nullopt, std::nullopt, ""},
      {"gzip", Reply::status(200, "OK", {{"Content-Encoding", "gzip"}}, gz), K::Finalized,
       "gz-slug", "gz-token", ""},
      {"201",
       Reply::status(201, "Created", {}, R"({"slug":"s"})"),
       K::Refused,
       {},
       {},
       "201 Created"},
      {"204", Reply::raw("HTTP/1.1 204 No Content\r\n\r\n"), K::Refused, {}, {}, "204 No Content"},
      {"custom reason", Reply::status(403, "Not Yours"), K::Refused, {}, {}, "403 Not Yours"},
      {"empty", Reply::status(200, "OK"), K::Unreadable, {}, {}, ""},
      {"array",
       Reply::status(200, "OK", {}, R"([{"slug":"s"}])"),
       K::Unreadable,
       {},
       {},
       "the answer is a JSON array, not an object"},
      {"broken", Reply::status(200, "OK", {}, R"({"slug":"s",)"), K::Unreadable, {}, {}, ""},
  };
  for (const Case& c : cases) {
    FakeHttpServer server({c.reply});
    FinalizeOutcome out = finalizeUpload(*client, Command(server.url()), kFileDigest);
    EXPECT_EQ(out.kind, c.kind) << c.name << ": " << out.text;
    EXPECT_EQ(out.slug, c.slug) << c.name;
    EXPECT_EQ(out.token, c.token) << c.name;
    if (c.kind == K::Unreadable && c.text.empty()) {
      EXPECT_FALSE(out.text.empty()) << c.name;
    } else {
      EXPECT_EQ(out.text, c.text) << c.name;
    }
  }
}

TEST_F(Service, AnAnswerWhoseBodyBreaksOffStillCounts) {
  {
    FakeHttpServer server(
        {Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"slug\":\"s\"", true)});
    FinalizeOutcome out = finalizeUpload(*client, Command(server.url()), kFileDigest);
    EXPECT_EQ(out.kind, FinalizeOutcome::Unreadable);
    EXPECT_THAT(out.text, StartsWith("the answer broke off: "));
  }
  {
    FakeHttpServer server({Reply::raw(
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"slug\":\"s\",\"token\":\"t\"} ", true)});
    FinalizeOutcome out = finalizeUpload(*client, Command(server.url()), kFileDigest);
    EXPECT_EQ(out.kind, FinalizeOutcome::Finalized) << out.text;
    EXPECT_EQ(out.token, "t");
  }
  {
    FakeHttpServer server(
        {Reply::raw("HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\nstored", true)});
    EXPECT_EQ(put(Command(server.url())).kind, PutOutcome::Accepted);
  }
  {
    // Cut inside the head: no answer.
    FakeHttpServer server({Reply::raw("HTTP/1.1 201 Created\r\nContent-Le", true)});
    PutOutcome out = put(Command(server.url()));
    EXPECT_EQ(out.kind, PutOutcome::NoResponse);
    EXPECT_THAT(out.text, StartsWith("Put \"" + server.url() + "/api/uploads/abc-123?"));
  }
}

// A server whose path "/hop/N" redirects with the given code to "/hop/N-1",
// and "/hop/0" (and everything else) answers `final`.
FakeHttpServer::Handler hops(int code, Reply final) {
  return [code, final](const RecordedRequest& r) {
    if (r.target.starts_with("/hop/")) {
      int n = std::stoi(r.target.substr(5));
      if (n > 0) return Reply::redirect(code, "/hop/" + std::to_string(n - 1));
    }
    return final;
  };
}

TEST_F(Service, NineRedirectsAreFollowedTheTenthEndsTheRequest) {
  FakeHttpServer server(hops(302, Reply::status(200, "OK")));
  ExistsOutcome nine = uploadExists(*client, Command(server.url() + "/hop/9"));
  EXPECT_TRUE(nine.exists) << nine.error.message();
  EXPECT_EQ(server.requests().size(), 10u);

  ExistsOutcome ten = uploadExists(*client, Command(server.url() + "/hop/10"));
  EXPECT_FALSE(ten.exists);
  EXPECT_EQ(ten.error.message(), "Head \"" + server.url() + "/hop/0\": stopped after 10 redirects");
  EXPECT_EQ(server.requests().size(), 20u);
  for (const RecordedRequest& r : server.requests()) EXPECT_EQ(r.method, "HEAD");
}

TEST_F(Service, RedirectRulesPerMethodAndCode) {
  struct Case {
    int code;
    std::vector<std::string> headSeen, postSeen, putSeen;
  } cases[] = {
      {301, {"HEAD", "HEAD"}, {"POST", "GET"}, {"PUT", "GET"}},
      {302, {"HEAD", "HEAD"}, {"POST", "GET"}, {"PUT", "GET"}},
      {303, {"HEAD", "HEAD"}, {"POST", "GET"}, {"PUT", "GET"}},
      {307, {"HEAD", "HEAD"}, {"POST", "POST"}, {"PUT"}},
      {308, {"HEAD", "HEAD"}, {"POST", "POST"}, {"PUT"}},
  };
  auto methods = [](const FakeHttpServer& s) {
    std::vector<std::string> m;
    for (const RecordedRequest& r : s.requests()) m.push_back(r.method);
    return m;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto handler = [code = c.code](const RecordedRequest& r) {
      if (!r.target.starts_with("/moved")) {
        return Reply::redirect(code, "/moved/api/uploads/abc-123/" + kFileDigest + "/_finalize");
      }
      return r.method == "PUT" ? Reply::status(201, "Created")
                               : Reply::status(200, "OK", {}, R"({"slug":"s","token":"t"})");
    };
    {
      FakeHttpServer server(handler);
      EXPECT_TRUE(uploadExists(*client, Command(server.url())).exists);
      EXPECT_EQ(methods(server), c.headSeen);
    }
    {
      FakeHttpServer server(handler);
      FinalizeOutcome out = finalizeUpload(*client, Command(server.url()), kFileDigest);
      EXPECT_EQ(out.kind, FinalizeOutcome::Finalized) << out.text;
      EXPECT_EQ(methods(server), c.postSeen);
      RecordedRequest second = server.requests().at(1);
      EXPECT_EQ(second.target, "/moved/api/uploads/abc-123/" + kFileDigest + "/_finalize");
      if (second.method == "POST") {
        EXPECT_EQ(second.header("Content-Type"), "application/json");
        EXPECT_EQ(second.header("Content-Length"), "0");
      } else {
        EXPECT_FALSE(second.header("Content-Type"));
        EXPECT_FALSE(second.header("Content-Length"));
        EXPECT_FALSE(second.chunked);
      }
    }
    {
      FakeHttpServer server(handler);
      PutOutcome out = put(Command(server.url()));
      EXPECT_EQ(methods(server), c.putSeen);
      // After a 30x to GET the answer is 200, which a PUT does not count as accepted.
      EXPECT_EQ(out.kind, PutOutcome::OtherStatus);
    }
  }
}

TEST_F(Service, RedirectsKeepCredentialsOnlyForRelativeLocations) {
  FakeHttpServer other({Reply::status(200, "OK")});
  FakeHttpServer server([&other](const RecordedRequest& r) {
    if (r.target == "/api/uploads/abc-123") return Reply::redirect(307, "/relative");
    if (r.target == "/relative") return Reply::redirect(302, other.url() + "/absolute");
    return Reply::status(500, "Unexpected");
  });
  std::string api = "http://user:secret@127.0.0.1:" + std::to_string(server.port());
  EXPECT_TRUE(uploadExists(*client, Command(api)).exists);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("Authorization"));
}

// A Location is read by the client's own rules: what it takes is followed, with
// the bytes that cannot stand in a request line encoded; what it refuses ends the
// request, with the cause.
TEST_F(Service, ALocationIsReadByTheClientsRules) {
  FakeHttpServer server([](const RecordedRequest& r) {
    if (r.target == "/api/uploads/abc-123") return Reply::redirect(302, "/a b/\xc3\xa9?q=\"x\"");
    return Reply::status(200, "OK");
  });
  EXPECT_TRUE(uploadExists(*client, Command(server.url())).exists);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/a%20b/%C3%A9?q=%22x%22");

  struct Case {
    std::string location, cause;
  } cases[] = {
      {"http://ho!st/", curl_url_strerror(CURLUE_BAD_HOSTNAME)},
      {"http://[::1]:99999/", curl_url_strerror(CURLUE_BAD_PORT_NUMBER)},
      {"http://host:80:80/", curl_url_strerror(CURLUE_BAD_PORT_NUMBER)},
      {"/a%zz", "invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    FakeHttpServer refusing({Reply::redirect(302, c.location)});
    ExistsOutcome out = uploadExists(*client, Command(refusing.url()));
    EXPECT_FALSE(out.exists);
    EXPECT_EQ(out.error.message(),
              "Head \"" + refusing.url() +
                  "/api/uploads/abc-123\": failed to parse Location header \"" + c.location +
                  "\": " + c.cause);
  }
  FakeHttpServer elsewhere({Reply::redirect(302, "ftp://127.0.0.1:1/x")});
  EXPECT_EQ(uploadExists(*client, Command(elsewhere.url())).error.message(),
            "Head \"ftp://127.0.0.1:1/x\": unsupported protocol scheme \"ftp\"");
}

TEST_F(Service, ARedirectWithoutLocationIsTheAnswer) {
  FakeHttpServer server({Reply::status(302, "Found")});
  FinalizeOutcome out = finalizeUpload(*client, Command(server.url()), kFileDigest);
  EXPECT_EQ(out.kind, FinalizeOutcome::Refused);
  EXPECT_EQ(out.text, "302 Found");
}

TEST_F(Service, RequestsOfARunShareOneConnection) {
  // An answer to HEAD has no body: a service that sent one anyway would leave bytes
  // on the connection that no answer accounts for, and libcurl closes it then.
  FakeHttpServer server([](const RecordedRequest& r) {
    if (r.method == "PUT") return Reply::status(201, "Created");
    if (r.method == "HEAD") return Reply::status(200, "OK");
    return Reply::status(200, "OK", {}, "{}");
  });
  Command cmd(server.url());
  EXPECT_TRUE(uploadExists(*client, cmd).exists);
  EXPECT_EQ(put(cmd).kind, PutOutcome::Accepted);
  EXPECT_EQ(put(cmd, "more", 2).kind, PutOutcome::Accepted);
  EXPECT_EQ(finalizeUpload(*client, cmd, kFileDigest).kind, FinalizeOutcome::Finalized);
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connections(), 1u);
}

// A service that answers the first request on each connection and, at the
// second, closes the connection without a word: what a service does when it
// ends a kept-alive connection just as the client reuses it.
FakeHttpServer::Handler answersOncePerConnection() {
  return [seen = std::make_shared<std::map<size_t, int>>(),
          mu = std::make_shared<Mutex>()](const RecordedRequest& r) {
    MutexLock lock(*mu);
    if ((*seen)[r.connection]++ > 0) return Reply::hangUp();
    if (r.method == "PUT") return Reply::status(201, "Created");
    if (r.method == "POST") return Reply::status(200, "OK", {}, R"({"slug":"s","token":"t"})");
    return Reply::status(200, "OK");
  };
}

TEST_F(Service, ARequestWithABodyIsSentOnceEvenWhenItsConnectionDies) {
  for (const std::string method : {"PUT", "POST"}) {
    SCOPED_TRACE(method);
    FakeHttpServer server(answersOncePerConnection());
    Command cmd(server.url());
    ASSERT_TRUE(uploadExists(*client, cmd).exists);
    std::string text;
    if (method == "PUT") {
      PutOutcome out = put(cmd);
      EXPECT_EQ(out.kind, PutOutcome::NoResponse);
      text = out.text;
    } else {
      FinalizeOutcome out = finalizeUpload(*client, cmd, kFileDigest);
      EXPECT_EQ(out.kind, FinalizeOutcome::NoResponse);
      text = out.text;
    }
    EXPECT_THAT(text, EndsWith("\": Empty reply from server"));
    size_t sent = 0;
    for (const RecordedRequest& r : server.requests()) sent += r.method == method ? 1 : 0;
    EXPECT_EQ(sent, 1u);
  }
}

// A port on 127.0.0.1 that never says a word: the kernel takes the connections
// in and nobody reads them. When `full`, its queue is full, so that a new
// connection does not even stand. (Winsock is up on Windows: initCurl started it.)
class SilentListener {
#ifdef _WIN32
  using Socket = SOCKET;
  static Socket newSocket() {
    return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  }
  static void closeSocket(Socket fd) {
    ::closesocket(fd);
  }
  static constexpr Socket kNoSocket = INVALID_SOCKET;
#else
  using Socket = int;
  static Socket newSocket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  static void closeSocket(Socket fd) {
    ::close(fd);
  }
  static constexpr Socket kNoSocket = -1;
#endif

 public:
  explicit SilentListener(bool full) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    fd_ = newSocket();
    bool conditional = false;
#ifdef _WIN32
    // Windows refuses a connection that finds the queue full; with conditional
    // accepting, it leaves each one unanswered until the program accepts it.
    // (Wine has no such option; its queues are Linux's.)
    BOOL on = TRUE;
    conditional = full && ::setsockopt(fd_, SOL_SOCKET, SO_CONDITIONAL_ACCEPT,
                                       reinterpret_cast<const char*>(&on), sizeof on) == 0;
#endif
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, full ? 0 : 16) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // A queue of length 0 holds one connection.
    if (full && !conditional) {
      filler_ = newSocket();
      if (::connect(filler_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        throw std::runtime_error("cannot fill the queue");
      }
    }
  }
  ~SilentListener() {
    if (filler_ != kNoSocket) closeSocket(filler_);
    closeSocket(fd_);
  }
  int port() const {
    return port_;
  }

 private:
  Socket fd_ = kNoSocket, filler_ = kNoSocket;
  int port_ = 0;
};

TEST_F(Service, EachPhaseOfANewConnectionHasItsOwnTimeLimit) {
  struct Case {
    bool full;
    std::string scheme, cause;
  } cases[] = {
      {true, "http", "connecting timed out after 1 s"},
      {false, "https", "TLS handshake timed out after 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    SilentListener silent(c.full);
    auto limited =
        newCurlTransport(TransportSettings{.userAgent = userAgent(),
                                           .connectLimit = std::chrono::seconds(1),
                                           .tlsHandshakeLimit = std::chrono::seconds(1)});
    std::string url = c.scheme + "://127.0.0.1:" + std::to_string(silent.port());
    ExistsOutcome out = uploadExists(*limited, Command(url));
    EXPECT_FALSE(out.exists);
    EXPECT_EQ(out.error.message(), "Head \"" + url + "/api/uploads/abc-123\": " + c.cause);
  }
}

// Answers far larger than the 1 MiB read whole: a sound one is read as it
// streams in, one without end is refused at 4 MiB, and a message quotes no
// more than a short excerpt of any answer.
TEST_F(Service, LargeFinalizationAnswersAreReadAsTheyStream) {
  const std::string text(2'000'000, 'x');
  std::string nested = R"({"pad":[)";
  while (nested.size() < (3u << 20)) nested += R"({"slug":")" + std::string(1000, 'x') + R"("},)";
  nested += R"(null],"token":"t","slug":"s"})";
  Reply endless = Reply::stream(
      "HTTP/1.1 200 OK\r\n\r\n"
      R"({"pad":")",
      [sent = 0](std::string& piece) mutable {
        piece.assign(1 << 20, 'x');
        return ++sent <= 100;
      });
  using K = FinalizeOutcome::Kind;
  struct Case {
    std::string name;
    Reply reply;
    K kind;
    std::optional<std::string> slug, token;
    std::string text;
  } cases[] = {
      {"a text of 2 MB",
       Reply::status(200, "OK", {}, R"({"pad":")" + text + R"(","slug":"s","token":"t"})"),
       K::Finalized, "s", "t", ""},
      {"3 MiB of objects", Reply::status(200, "OK", {}, nested), K::Finalized, "s", "t", ""},
      {"an answer without end", endless, K::Unreadable, {}, {}, "the answer is larger than 4 MiB"},
      {"2 MB that break off in a text",
       Reply::status(200, "OK", {}, R"({"pad":")" + text),
       K::Unreadable,
       {},
       {},
       "parse error at byte 2000009: unexpected end of input"},
      {"a slug of 2 MB",
       Reply::status(200, "OK", {}, R"({"slug":")" + text + R"(","token":"t"})"),
       K::Unreadable,
       {},
       {},
       "the value of \"slug\" or \"token\" is longer than 1 MiB"},
      {"a small answer that breaks off in a text",
       Reply::status(200, "OK", {}, R"({"slug":")" + std::string(5000, 'y')),
       K::Unreadable,
       {},
       {},
       "parse error at byte 5010: unexpected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server({c.reply});
    FinalizeOutcome out = finalizeUpload(*client, Command(server.url()), kFileDigest);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.slug, c.slug);
    EXPECT_EQ(out.token, c.token);
    EXPECT_EQ(out.text, c.text);
  }
}

#ifndef _WIN32  // libcurl's allocations fail on demand only where it is a shared library
TEST_F(Service, AFailedAllocationInTheHttpClientSendsNothingHalfMade) {
  FakeHttpServer server([](const RecordedRequest& r) {
    return r.method == "HEAD" ? Reply::status(200, "OK")
                              : Reply::status(200, "OK", {}, R"({"slug":"s","token":"t"})");
  });
  failContentTypeHeader = true;
  FinalizeOutcome out = finalizeUpload(*client, Command(server.url()), kFileDigest);
  failContentTypeHeader = false;
  EXPECT_EQ(out.kind, FinalizeOutcome::NoResponse);
  EXPECT_EQ(out.text, "Post \"" + server.url() + "/api/uploads/abc-123/" + kFileDigest +
                          "/_finalize\": cannot set up the HTTP client: out of memory");
  EXPECT_TRUE(server.requests().empty());

  // Without a share for name lookups and TLS sessions, each handle keeps its own.
  failShareInit = true;
  auto unshared = newCurlTransport(TransportSettings{.userAgent = userAgent()});
  failShareInit = false;
  EXPECT_TRUE(uploadExists(*unshared, Command(server.url())).exists);
  EXPECT_EQ(finalizeUpload(*unshared, Command(server.url()), kFileDigest).kind,
            FinalizeOutcome::Finalized);
}
#endif

}  // namespace
}  // namespace hoistr::service

// Hostile input to the built binary: upload IDs made of path and URL syntax,
// control bytes and broken UTF-8; passwords in the service URL; certificates
// that must not be trusted; and service answers far larger or slower than any
// sound service sends. The record must stay one file in the working directory,
// every request must address the upload's own path, no password may be shown,
// and memory must stay bounded whatever the service sends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/fake_http_server.h"
#include "support/http.h"
#include "support/process.h"
#include "support/program.h"
#include "support/real_peers.h"
#include "support/scripted_service.h"
#include "support/upload_text.h"

namespace hoistr::testing {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1 << 20;

RunResult runHoistr(const std::string& cwd, std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
  RunOptions options;
  options.cwd = cwd;
  options.env = std::move(env);
  RunResult r = run(programCommand(HOISTR_BIN, args), options);
  r.out = withoutIntermediateRedraws(r.out);
  return r;
}

// Runs hoistr under GNU time, which forks it from a process of its own: the
// peak resident memory it reports is then the run's alone, not that of the test
// that started it.
RunResult runMeasured(const std::string& cwd, const std::vector<std::string>& args, long& peakKiB) {
  TempDir scratch;
  std::vector<std::string> timed = {"/usr/bin/time", "-q", "-f", "%M", "-o", scratch.file("rss")};
  for (const std::string& word : programCommand(HOISTR_BIN, args)) timed.push_back(word);
  RunOptions options;
  options.cwd = cwd;
  RunResult r = run(timed, options);
  r.out = withoutIntermediateRedraws(r.out);
  peakKiB = std::stol("0" + readFile(scratch.file("rss")));
  return r;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The path segment decoded, or nullopt when it holds anything but unreserved
// characters and %XX escapes.
std::optional<std::string> decodeSegment(const std::string& segment) {
  std::string out;
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += c;
    } else if (c == '%' && i + 2 < segment.size() && std::isxdigit(segment[i + 1]) &&
               std::isxdigit(segment[i + 2])) {
      out += static_cast<char>(std::stoi(segment.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string base64(const std::string& in) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < in.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? digits[n & 63] : '=';
  }
  return out;
}

// Every request of a run went to the upload's own path: one segment below
// /api/uploads/ that decodes to the upload ID and is no dot segment.
void expectOwnPath(const std::vector<RecordedRequest>& requests, const std::string& id,
                   const std::string& fileDigest) {
  ASSERT_FALSE(requests.empty());
  for (const RecordedRequest& r : requests) {
    SCOPED_TRACE(r.method + " " + r.target);
    const std::string prefix = "/api/uploads/";
    ASSERT_TRUE(r.target.starts_with(prefix));
    std::string rest = r.target.substr(prefix.size());
    size_t end = rest.find_first_of("/?");
    std::string segment = rest.substr(0, end);
    std::string tail = end == std::string::npos ? "" : rest.substr(end);
    EXPECT_NE(segment, ".");
    EXPECT_NE(segment, "..");
    EXPECT_EQ(decodeSegment(segment), id);
    if (r.method == "HEAD") {
      EXPECT_EQ(tail, "");
    } else if (r.method == "PUT") {
      EXPECT_TRUE(tail.starts_with("?file_digest=" + fileDigest + "&"));
    } else {
      EXPECT_EQ(tail, "/" + fileDigest + "/_finalize");
    }
  }
}

// Upload IDs with a meaning in paths or URLs, or with bytes that do not print:
// the record is one file directly in the working directory, nothing is written
// beside it, every request addresses the upload's own path, the not-exist
// message stays on one line, and a second run finds the record again.
TEST(HostileInput, UploadIdsStayInTheirPlace) {
  struct Case {
    std::string arg;                // the upload-id option's value
    std::string id;                 // the upload ID the run uses
    std::string recordName;         // in the working directory
    std::string windowsRecordName;  // on Windows, where it differs
    std::string quoted;             // as the not-exist message shows it
    bool recordFound;               // the next run finds its parts in the record
  };
  std::vector<Case> cases = {
      {"../../etc/passwd", "passwd", "passwd.json", "", "\"passwd\"", true},
      {"..", "..", "...json", "", "\"..\"", true},
      {".", ".", "..json", "", "\".\"", true},
      {"x/", "", ".json", "", "\"\"", true},
      {"..\\..\\outside", "..\\..\\outside", ".._.._outside.json", "", "\"..\\\\..\\\\outside\"",
       true},
      {"C:outside", "C:outside", "C_outside.json", "", "\"C:outside\"", true},
      {"a?part_number=9#x", "a?part_number=9#x", "a?part_number=9#x.json", "a_part_number=9#x.json",
       "\"a?part_number=9#x\"", true},
      {"100%", "100%", "100%.json", "", "\"100%\"", true},
      {"%2e%2e", "%2e%2e", "%2e%2e.json", "", "\"%2e%2e\"", true},
      {"with space+plus", "with space+plus", "with space+plus.json", "", "\"with space+plus\"",
       true},
      {"new\nline\ttab", "new\nline\ttab", "new\nline\ttab.json", "new_line_tab.json",
       "\"new\\nline\\ttab\"", true},
      {"\x01\x1b[2J\x7f", "\x01\x1b[2J\x7f", "\x01\x1b[2J\x7f.json", "__[2J\x7f.json",
       "\"\\x01\\x1b[2J\\x7f\"", true},
      {"ünï-çødé-日本", "ünï-çødé-日本", "ünï-çødé-日本.json", "", "\"ünï-çødé-日本\"", true},
  };
  // A Windows command line is UTF-16: bytes that are not UTF-8 arrive as U+FFFD.
  if (testsWindowsBuild()) {
    cases.push_back({"bad\xff\xfeutf8", "bad\uFFFD\uFFFDutf8", "bad\uFFFD\uFFFDutf8.json", "",
                     "\"bad\uFFFD\uFFFDutf8\"", true});
  } else {
    cases.push_back({"bad\xff\xfeutf8", "bad\xff\xfeutf8", "bad\xff\xfeutf8.json", "",
                     "\"bad\\xff\\xfeutf8\"", false});
  }
  const std::string bytes = randomBytes(1000, 21);
  const std::string digest = sha256Hex(bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    TempDir root;
    const std::string work = root.file("work");
    fs::create_directory(work);
    writeFile(work + "/f.bin", bytes);
    ScriptedService service;
    service.replyNext("POST", Reply::status(503, "Service Unavailable"));
    const std::vector<std::string> args = {"-u", c.arg, "-w", "1", "f.bin", "--url", service.url()};
    // Windows allows no "?" and no control character in a file name: there the
    // record's name has "_" in their place.
    const std::string& recordName =
        testsWindowsBuild() && !c.windowsRecordName.empty() ? c.windowsRecordName : c.recordName;
    const std::string head = banner(c.id, "f.bin") + digestBar("1000 B") + digestLine(digest) +
                             announcement(1, 1) + finalizing();

    RunResult first = runHoistr(work, args);
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.out, head + "Error when finalizing the file: 503 Service Unavailable\n" +
                             storedNotice(recordName));
    EXPECT_EQ(entries(root.path()), std::vector<std::string>{"work"});
    std::vector<std::string> expected = {"f.bin", recordName};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(work), expected);
    EXPECT_TRUE(fs::is_regular_file(work + "/" + recordName));

    RunResult second = runHoistr(work, args);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out,
              head.substr(0, head.size() - finalizing().size()) +
                  finalized(service.url(), ScriptedService::kSlug, ScriptedService::kToken));
    size_t puts = 0;
    for (const auto& r : service.requests()) puts += r.method == "PUT";
    EXPECT_EQ(puts, c.recordFound ? 1u : 2u);
    EXPECT_EQ(sha256Hex(service.assembled()), digest);
    expectOwnPath(service.requests(), c.id, digest);

    ScriptedService unknown;
    unknown.replyNext("HEAD", Reply::status(404, "Not Found"));
    RunResult gone = runHoistr(work, {"-u", c.arg, "f.bin", "--url", unknown.url()});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.out, "[!] The upload with ID " + c.quoted + " does not exist\n");
    expectOwnPath(unknown.requests(), c.id, digest);
    EXPECT_EQ(entries(root.path()), std::vector<std::string>{"work"});
  }
}

// A password written into the service URL is sent as Basic authorization and
// never shown: not in the download URL, not in any failure, whatever the
// password holds and whether or not the URL parses.
TEST(HostileInput, APasswordInTheUrlIsNeverShown) {
  const std::string secret = "S3cr3t";
  const std::string bytes = randomBytes(1000, 22);
  TempDir dir;
  writeFile(dir.file("f.bin"), bytes);
  int closedPort;
  {
    FakeHttpServer closed(std::vector<Reply>{Reply::hangUp()});
    closedPort = closed.port();
  }
  struct Case {
    const char* name;
    std::string method;  // the request that fails, empty for none
    std::optional<Reply> reply;
    std::string userinfo;     // before the "@" of the URL
    std::string shown;        // what the messages show of it
    std::string credentials;  // what the service gets as Basic authorization
  } cases[] = {
      {"a finished upload", "", std::nullopt, "user:pw-" + secret, "user:***", "user:pw-" + secret},
      {"no part answer", "PUT", Reply::hangUp(), "user:pw-" + secret, "user:***",
       "user:pw-" + secret},
      {"no finalization answer", "POST", Reply::hangUp(), "user:pw-" + secret, "user:***",
       "user:pw-" + secret},
      {"a redirect loop", "HEAD", Reply::redirect(307, "/api/uploads/up"), "user:pw-" + secret,
       "user:***", "user:pw-" + secret},
      {"an escaped password", "POST", Reply::hangUp(), "user:pw%40%3A%2F" + secret, "user:***",
       "user:pw@:/" + secret},
      {"an empty user", "POST", Reply::hangUp(), ":pw-" + secret, ":***", ":pw-" + secret},
      {"an @ in the password", "POST", Reply::hangUp(), "user:pw@" + secret, "user:***",
       "user:pw@" + secret},
      {"a refused connection", "closed", std::nullopt, "user:pw-" + secret, "user:***", ""},
      {"a # in the password", "parse", std::nullopt, "user:pw#" + secret, "user:***", ""},
      {"a / in the password", "parse", std::nullopt, "user:pw/" + secret, "user:***", ""},
      {"a ? in the password", "parse", std::nullopt, "user:pw?" + secret, "user:***", ""},
      {"a space in the password", "parse", std::nullopt, "user:pw " + secret, "user:***", ""},
      {"a broken escape in the password", "parse", std::nullopt, "user:pw%zz" + secret, "user:***",
       ""},
      {"a control byte in the password", "parse", std::nullopt, "user:pw\x01" + secret, "user:***",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service;
    if (c.reply) {
      for (int i = 0; i < 12; ++i) service.replyNext(c.method, *c.reply);
    }
    int port = c.method == "closed" ? closedPort : service.port();
    std::string url = "http://" + c.userinfo + "@127.0.0.1:" + std::to_string(port);
    RunResult r = runHoistr(dir.path(), {"-u", "up", "-w", "1", "f.bin", "--url", url});
    EXPECT_EQ(r.status, c.method.empty() ? 0 : 1) << r.out;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    std::string shownUrl = "http://" + c.shown + "@127.0.0.1:" + std::to_string(port);
    EXPECT_NE(r.out.find(shownUrl), std::string::npos) << r.out;
    if (c.method != "closed" && c.method != "parse") {
      std::vector<RecordedRequest> requests = service.requests();
      EXPECT_FALSE(requests.empty());
      for (const RecordedRequest& req : requests) {
        EXPECT_EQ(req.header("Authorization"), "Basic " + base64(c.credentials)) << req.target;
      }
    }
    std::filesystem::remove(dir.file("up.json"));
  }
}

// A certificate made by the test authority for "localhost" and 127.0.0.1 that
// expired long ago.
std::string makeExpiredCertificate(const TempDir& dir) {
  writeFile(dir.file("ca.cnf"),
            "[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\nnew_certs_dir = .\n"
            "serial = serial\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n");
  writeFile(dir.file("index.txt"), "");
  writeFile(dir.file("serial"), "1000\n");
  RunOptions options;
  options.cwd = dir.path();
  RunResult r = run({"/usr/bin/openssl",
                     "ca",
                     "-batch",
                     "-notext",
                     "-config",
                     "ca.cnf",
                     "-cert",
                     "ca.crt",
                     "-keyfile",
                     "ca.key",
                     "-in",
                     "server.csr",
                     "-out",
                     "expired.crt",
                     "-startdate",
                     "20200101000000Z",
                     "-enddate",
                     "20200102000000Z",
                     "-extfile",
                     "server.ext"},
                    options);
  if (r.status != 0) throw std::runtime_error("openssl ca failed: " + r.err);
  return dir.file("expired.crt");
}

// Certificates that must not be trusted end the run at the existence check with
// the TLS library's reason, before any request reaches the service; the same
// service behind a sound certificate takes the whole upload.
TEST(HostileInput, CertificatesThatMustNotBeTrustedFailClearly) {
  TempDir dir;
  TestCertificates certs = makeTestCertificates(dir, {});
  TestCertificates expired = certs;
  expired.certFile = makeExpiredCertificate(dir);
  ScriptedService service;
  TlsFrontend sound(service.url(), certs);
  TlsFrontend outdated(service.url(), expired);
  const std::string bytes = randomBytes(1000, 23);
  writeFile(dir.file("f.bin"), bytes);
  using Env = std::map<std::string, std::optional<std::string>>;
  const Env trusting = {{"SSL_CERT_FILE", certs.caFile},
                        {"SSL_CERT_DIR", std::nullopt},
                        {"HTTPS_PROXY", std::nullopt},
                        {"https_proxy", std::nullopt}};
  Env systemRoots = trusting;
  systemRoots["SSL_CERT_FILE"] = std::nullopt;
  struct Case {
    const char* name;
    std::string url;
    Env env;
    std::string cause;
  };
  // The reasons are the TLS library's: OpenSSL's on Linux, Schannel's on Windows.
  // For an IP address that the certificate does not list, libcurl's Schannel code
  // gives no reason of its own, only libcurl's text for the error code.
  const bool schannel = testsWindowsBuild();
  const Case cases[] = {
      {"an authority the system does not trust", sound.url(), systemRoots,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"an expired certificate", outdated.url(), trusting,
       schannel ? "schannel: CertGetCertificateChain trust error CERT_TRUST_IS_NOT_TIME_VALID"
                : "SSL certificate problem: certificate has expired"},
      {"a host name the certificate does not name", sound.url("127.0.0.2"), trusting,
       schannel ? "SSL peer certificate or SSH remote key was not OK"
                : "SSL: no alternative certificate subject name matches target host name "
                  "'127.0.0.2'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env.at("SSL_CERT_FILE") == std::nullopt &&
        wineDiffers("wine's Schannel takes any server certificate when it checks against the "
                    "system's roots")) {
      continue;
    }
    RunResult r = runHoistr(dir.path(), {"-u", "up", "f.bin", "--url", c.url}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[!] The upload with ID \"up\" does not exist\nError: Head \"" + c.url +
                         "/api/uploads/up\": " + c.cause + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(service.requests().empty());

  RunResult r =
      runHoistr(dir.path(), {"-u", "up", "-w", "1", "f.bin", "--url", sound.url()}, trusting);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(sha256Hex(service.assembled()), sha256Hex(bytes));
}

// An answer of `size` bytes after the head, sent in pieces of `piece` bytes, with
// a pause after each piece.
Reply endless(std::string head, size_t size, std::string piece,
              std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  auto sent = std::make_shared<size_t>(0);
  return Reply::stream(std::move(head), [=](std::string& out) {
    if (*sent >= size) return false;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    out = piece.substr(0, std::min(piece.size(), size - *sent));
    *sent += out.size();
    return true;
  });
}

// The bytes one by one, 20 ms apart.
Reply trickle(std::string bytes) {
  auto sent = std::make_shared<size_t>(0);
  return Reply::stream("", [=](std::string& out) {
    if (*sent >= bytes.size()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out = bytes.substr((*sent)++, 1);
    return true;
  });
}

std::string gzipped(const TempDir& dir, const std::string& prefix, size_t spaces) {
  writeFile(dir.file("prefix"), prefix);
  RunOptions options;
  options.cwd = dir.path();
  RunResult r = run({"/bin/sh", "-c",
                     "{ cat prefix; head -c " + std::to_string(spaces) +
                         " /dev/zero | tr '\\0' ' '; } | gzip -1 > bomb.gz"},
                    options);
  if (r.status != 0) throw std::runtime_error("gzip failed: " + r.err);
  return readFile(dir.file("bomb.gz"));
}

// Answers far larger than any sound service sends, or that trickle in: the run
// ends as it would with a sound answer or with a clear failure, and its peak
// memory stays far below the size of what was sent.
TEST(HostileInput, HugeAndSlowAnswersKeepMemoryBounded) {
  constexpr size_t kGiB = 1ull << 30;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory and its allocator's ways with freed blocks come
  // on top of the program's own.
  constexpr long kBoundKiB = 384 * 1024;
#else
  constexpr long kBoundKiB = 256 * 1024;
#endif
  TempDir dir;
  const std::string bytes = randomBytes(1000, 24);
  const std::string digest = sha256Hex(bytes);
  writeFile(dir.file("f.bin"), bytes);
  const std::string answer = R"({"slug":"s","token":"t"})";
  // Larger than the memory bound when inflated, so that a client that kept it
  // whole fails; no larger, since making it costs a second per 200 MiB.
  const std::string bomb = gzipped(dir, answer, 320 * kMiB);
  std::string wide = R"({"pad":[{})";
  while (wide.size() < kMiB - 100) wide += ",{}";
  wide += R"(],"slug":"s","token":"t"})";
  const std::string padded =
      R"({"pad":")" + std::string(40 * kMiB, 'x') + R"(","slug":"s","token":"t"})";
  auto headWith = [](const std::string& extra) { return "HTTP/1.1 200 OK\r\n" + extra + "\r\n"; };
  const std::string prefix =
      banner("up", "f.bin") + digestBar("1000 B") + digestLine(digest) + announcement(1, 1);
  const std::string done = "File successfully uploaded and finalized\nURL: %URL%/d/s\nToken: t\n";
  struct Case {
    const char* name;
    std::string method;
    Reply reply;
    std::string tail;  // after the announcement; %URL% is the service
  } cases[] = {
      {"a finalization answer of 1 GiB that never closes its JSON", "POST",
       endless(
           headWith("Content-Length: " + std::to_string(kGiB) + "\r\n") + R"({"slug":"s","pad":")",
           kGiB, std::string(kMiB, 'a')),
       finalizing() + "File successfully uploaded and finalized\n"
                      "Error loading service JSON response: the answer is larger than 4 MiB\n"},
      {"a finalization answer whose slug never ends", "POST",
       endless(headWith("Content-Length: " + std::to_string(kGiB) + "\r\n") + R"({"slug":")", kGiB,
               std::string(kMiB, 'a')),
       finalizing() + "File successfully uploaded and finalized\n"
                      "Error loading service JSON response: the answer is larger than 4 MiB\n"},
      {"a finalization answer of 40 MiB", "POST", Reply::status(200, "OK", {}, padded),
       finalizing() + "File successfully uploaded and finalized\n"
                      "Error loading service JSON response: the answer is larger than 4 MiB\n"},
      {"a finalization answer of 2 MB that breaks off in a text", "POST",
       Reply::status(200, "OK", {}, R"({"slug":"s","pad":")" + std::string(2'000'000, 'a')),
       finalizing() + "File successfully uploaded and finalized\n"
                      "Error loading service JSON response: parse error at byte 2000020: "
                      "unexpected end of input\n"},
      {"a finalization answer followed by 1 GiB of white space, without length", "POST",
       endless(headWith("") + answer, kGiB, std::string(kMiB, ' ')), finalizing() + done},
      {"a finalization answer of 1 MiB of empty objects", "POST",
       Reply::status(200, "OK", {}, wide), finalizing() + done},
      {"a gzip bomb of 320 MiB", "POST",
       Reply::raw(headWith("Content-Encoding: gzip\r\nContent-Length: " +
                           std::to_string(bomb.size()) + "\r\n") +
                  bomb),
       finalizing() + done},
      {"a finalization answer nested half a million deep", "POST",
       Reply::status(200, "OK", {},
                     R"({"slug":)" + std::string(500'000, '[') + std::string(500'000, ']') +
                         R"(,"token":"t"})"),
       finalizing() + "File successfully uploaded and finalized\nURL: %URL%/d/%CAUSE%\nToken: t\n"},
      {"a part answer with a body of 1 GiB", "PUT",
       endless("HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(kGiB) + "\r\n\r\n", kGiB,
               std::string(kMiB, 'x')),
       finalizing() +
           "File successfully uploaded and finalized\nURL: %URL%/d/s1ug\nToken: t0ken\n"},
      {"a part answer whose head never ends", "PUT",
       endless("HTTP/1.1 201 Created\r\nX-Pad: ", kGiB, std::string(kMiB, 'x')),
       failedParts(1) +
           "* Uploading part 1 failed: Failed to get HTTP response: Put \"%URL%/api/uploads/up?"
           "file_digest=" +
           digest + "&filename=f.bin&part_digest=" + digest + "&part_number=1\": %CAUSE%\n" +
           storedNotice("up.json")},
      {"an existence answer with endless headers", "HEAD",
       endless("HTTP/1.1 200 OK\r\n", kGiB, "X-Pad: " + std::string(100, 'x') + "\r\n"), ""},
      {"a finalization answer that trickles in", "POST", trickle(headWith("") + answer),
       finalizing() + done},
      {"an existence answer that trickles in", "HEAD", trickle("HTTP/1.1 200 OK\r\n\r\n"),
       finalizing() +
           "File successfully uploaded and finalized\nURL: %URL%/d/s1ug\nToken: t0ken\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("up.json"));
    ScriptedService service;
    service.replyNext(c.method, c.reply);
    long peakKiB = 0;
    RunResult r =
        runMeasured(dir.path(), {"-u", "up", "-w", "1", "f.bin", "--url", service.url()}, peakKiB);
    std::string expected = c.tail.empty() ? "[!] The upload with ID \"up\" does not exist\n"
                                            "Error: Head \"" +
                                                service.url() + "/api/uploads/up\": %CAUSE%\n"
                                          : prefix + c.tail;
    for (size_t at; (at = expected.find("%URL%")) != std::string::npos;) {
      expected.replace(at, 5, service.url());
    }
    EXPECT_TRUE(matchesWithCauses(r.out, expected));
    EXPECT_EQ(r.err, "");
    EXPECT_GT(peakKiB, 0);
    EXPECT_LT(peakKiB, kBoundKiB);
    RecordProperty(c.name, std::to_string(peakKiB) + " KiB");
  }
}

}  // namespace
// A slug or token that would cut the line that shows it, forge another line or
// drive the terminal is an unreadable answer: nothing of it is printed.
TEST(HostileInput, AFinalizationAnswerCannotForgeTheLinesShown) {
  TempDir dir;
  const std::string bytes = randomBytes(1000, 25);
  const std::string digest = sha256Hex(bytes);
  writeFile(dir.file("f.bin"), bytes);
  const std::string prefix = banner("up", "f.bin") + digestBar("1000 B") + digestLine(digest) +
                             announcement(1, 1) + finalizing() +
                             "File successfully uploaded and finalized\n"
                             "Error loading service JSON response: ";
  struct Case {
    std::string answer, why;
  } cases[] = {
      {R"({"slug":"s","token":"t\u0000\nToken: forged"})",
       "the value of \"token\" holds control character U+0000"},
      {R"({"slug":"s\rURL: http://elsewhere/","token":"t"})",
       "the value of \"slug\" holds control character U+000D"},
      {R"({"slug":"s","token":"\u001b]0;title\u0007"})",
       "the value of \"token\" holds control character U+001B"},
      {"\xEF\xBB\xBF{\"slug\":\"s\",\"token\":\"t\"}",
       "parse error at byte 1: a byte order mark is no JSON value"},
      // A lone surrogate is no text, high or low, in slug or token.
      {R"({"slug":"s","token":"a\ud800b"})",
       "parse error at byte 29: "
       "syntax error while parsing value - invalid string: surro"
       "gate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {R"({"slug":"s","token":"a\ud800\u0041b"})",
       "parse error at byte 34: "
       "syntax error while parsing value - invalid string: surro"
       "gate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {R"({"slug":"a\udc00b","token":"t"})",
       "parse error at byte 16: "
       "syntax error while parsing value - invalid string: surro"
       "gate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptedService service;
    service.replyNext("POST", Reply::status(200, "OK", {}, c.answer));
    RunResult r = runHoistr(dir.path(), {"-u", "up", "-w", "1", "f.bin", "--url", service.url()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, prefix + c.why + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// Every text of a status line is the service's or a proxy's own: a reason
// phrase that would move the cursor, retitle the window, ring or forge a line is
// shown with its control characters and stray bytes escaped, a long one cut;
// the run ends as it would with any refusal, its record stored.
TEST(HostileInput, AStatusLineCannotForgeTheLinesShown) {
  TempDir dir;
  const std::string bytes = randomBytes(1000, 26);
  const std::string digest = sha256Hex(bytes);
  writeFile(dir.file("f.bin"), bytes);
  const std::string prefix =
      banner("up", "f.bin") + digestBar("1000 B") + digestLine(digest) + announcement(1, 1);
  struct Case {
    std::string phrase, shown;
  } cases[] = {
      {"Internal Server Error", "Internal Server Error"},
      {"x\rFile successfully uploaded and finalized\x1b[2K",
       "x\\rFile successfully uploaded and finalized\\x1b[2K"},
      {"Oops\x1b]0;PWNED\a\x1b[2J", "Oops\\x1b]0;PWNED\\a\\x1b[2J"},
      {"Bell\a\a", "Bell\\a\\a"},
      {"Del\x7f here", "Del\\x7f here"},
      {"C1 \xc2\x9b"
       "31m red",
       "C1 \\u009b31m red"},
      {"bad \xff\xfe\xc3 UTF-8", "bad \\xff\\xfe\\xc3 UTF-8"},
      // The status text is cut at 512 bytes, its code and space included.
      {std::string(10240, 'p'), std::string(508, 'p') + " [cut: 9732 more bytes]"},
  };
  for (const Case& c : cases) {
    for (const std::string method : {"PUT", "POST"}) {
      SCOPED_TRACE(method + " " + c.shown.substr(0, 40));
      std::filesystem::remove(dir.file("up.json"));
      ScriptedService service;
      service.replyNext(method, Reply::raw("HTTP/1.1 500 " + c.phrase +
                                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                           /*close=*/true));
      RunResult r = runHoistr(dir.path(), {"-u", "up", "-w", "1", "f.bin", "--url", service.url()});
      EXPECT_EQ(r.status, 1);
      std::string tail =
          method == "PUT"
              ? failedParts(1) + "* Uploading part 1 failed: HTTP error: 500 " + c.shown + "\n"
              : finalizing() + "Error when finalizing the file: 500 " + c.shown + "\n";
      EXPECT_EQ(r.out, prefix + tail + storedNotice("up.json"));
      EXPECT_EQ(r.err, "");
      // The record holds the part when only the finalization was refused.
      std::string record = readFile(dir.file("up.json"));
      EXPECT_EQ(record.find(digest + "-" + digest) != std::string::npos, method == "POST")
          << record;
    }
  }
}

// A FILE that is no regular file (a device that never ends, a FIFO that would
// block, a directory) ends the run at once with one line: no request goes out.
TEST(HostileInput, OnlyARegularFileIsUploaded) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("folder"));
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path, line;
  } cases[] = {
      {"/dev/zero", "[!] Error opening file: /dev/zero is not a regular file"},
      {"fifo", "[!] Error opening file: fifo is not a regular file"},
      {"folder", "[!] Error opening file: folder is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ScriptedService service;
    RunResult r = runHoistr(dir.path(), {"-u", "up", c.path, "--url", service.url()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("up.json")));
  }
  if (!testsWindowsBuild()) return;
  // Windows: a device or pipe path is never opened; a name that Windows maps to
  // a device is the file of that name in its folder, here none.
  struct WindowsCase {
    std::string path, out;
  } windowsCases[] = {
      {"\\\\.\\pipe\\hoistr-test",
       "[!] Error opening file: \\\\.\\pipe\\hoistr-test is not a regular file"},
      {"NUL", kLight + "[!] File \"NUL\" does not exist\n" + kLight},
      {"COM1", kLight + "[!] File \"COM1\" does not exist\n" + kLight},
  };
  for (const WindowsCase& c : windowsCases) {
    SCOPED_TRACE(c.path);
    ScriptedService service;
    RunResult r = runHoistr(dir.path(), {"-u", "up", c.path, "--url", service.url()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(service.requests().empty());
  }
  // Where a file of such a name exists, it is the one uploaded.
  writeFile(dir.file("NUL"), "not the device");
  ScriptedService service;
  RunResult r = runHoistr(dir.path(), {"-u", "up", "NUL", "--url", service.url()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(service.assembled(), "not the device");
}

}  // namespace hoistr::testing

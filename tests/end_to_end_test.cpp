// hoistr against hoistr-server, both as built: the file that the service
// assembles, downloaded again with the printed URL and token, is the local file;
// also with nginx in front of the server, over TLS and HTTP/2.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include "support/http.h"
#include "support/process.h"
#include "support/program.h"
#include "support/real_peers.h"
#include "support/server.h"
#include "support/upload_text.h"

namespace hoistr::testing {
namespace {

constexpr size_t kPartSize = 52'428'800;
const std::string kHeavy = std::string(80, '=') + "\n";
const std::string kLight = std::string(80, '-') + "\n";

struct Printed {
  std::string url, token;
};

// The URL and token lines at the end of a successful run.
Printed printedResult(const std::string& out) {
  Printed p;
  size_t url = out.rfind("\nURL: ");
  size_t token = out.rfind("\nToken: ");
  if (url == std::string::npos || token == std::string::npos) return p;
  p.url = out.substr(url + 6, out.find('\n', url + 1) - url - 6);
  p.token = out.substr(token + 8, out.find('\n', token + 1) - token - 8);
  return p;
}

class EndToEnd : public ::testing::Test {
 protected:
  RunResult hoistr(std::vector<std::string> args) {
    args.push_back("--url");
    args.push_back(server.url());
    RunOptions options;
    options.cwd = work.path();
    return run(programCommand(HOISTR_BIN, args), options);
  }

  static ServerConfig config(const std::string& dataDir) {
    ServerConfig c;
    c.dataDir = dataDir;
    return c;
  }

  TempDir data, work;
  ServerProcess server{config(data.path())};
};

TEST_F(EndToEnd, TheDownloadedFileIsTheUploadedOne) {
  struct Case {
    const char* name;
    size_t size;
    int workers;
  } cases[] = {
      {"empty", 0, 2},
      {"one short part", 70'000, 1},
      {"three parts, three workers", 2 * kPartSize + 4321, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = createUpload(data.path());
    std::string bytes = randomBytes(c.size, static_cast<unsigned>(c.size));
    writeFile(work.file("file.bin"), bytes);

    RunResult r = hoistr({"-u", id, "-w", std::to_string(c.workers), "file.bin"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    std::string digestLine = "------ " + sha256Hex(bytes) + " --------\n";
    EXPECT_NE(r.out.find(digestLine), std::string::npos) << r.out;
    std::string tail =
        "\nFinalizing the file\n" + kLight + "File successfully uploaded and finalized\n";
    EXPECT_NE(r.out.find(tail), std::string::npos) << r.out;

    Printed printed = printedResult(r.out);
    ASSERT_TRUE(printed.url.starts_with(server.url() + "/d/")) << r.out;
    HttpRequest get;
    get.url = printed.url;
    get.headers = {"Authorization: Bearer " + printed.token};
    HttpResponse download = httpRequest(get);
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body.size(), bytes.size());
    EXPECT_EQ(sha256Hex(download.body), sha256Hex(bytes));

    // A second run finds the upload finalized: every part answers 409, which
    // counts as accepted, and finalizing again gives the same address.
    RunResult again = hoistr({"-u", id, "-w", std::to_string(c.workers), "file.bin"});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(printedResult(again.out).url, printed.url);
    EXPECT_FALSE(std::filesystem::exists(work.file(id + ".json")));
  }
}

// hoistr-server killed in the middle of a run and started again on its port at
// once, as a restart or a deploy does: the far end refuses or resets, it does
// not fall silent, so this is no dead link. Only the parts in flight at the kill,
// or refused while the server was down, fail; no part is left untried; the next
// run sends only the failed parts and finishes, and the download is the file.
TEST_F(EndToEnd, AServiceRestartedMidRunIsNoDeadLink) {
  std::optional<ServerProcess> restarted;
  for (int workers : {1, 2}) {
    SCOPED_TRACE(workers);
    ServerProcess& before = restarted ? *restarted : server;
    std::string id = createUpload(data.path());
    std::string bytes = randomBytes(6 * kPartSize + 1000, static_cast<unsigned>(workers));
    writeFile(work.file("file.bin"), bytes);
    RunOptions options;
    options.cwd = work.path();
    Child child(programCommand(HOISTR_BIN, {"-u", id, "-w", std::to_string(workers), "file.bin",
                                            "--url", before.url()}),
                options);
    // Killed once two of its seven parts are in: the others are in flight or to come.
    ASSERT_TRUE(before.waitForLog(id + "?", 2)) << before.log();
    const int port = before.port();
    before.kill();
    ServerConfig again = config(data.path());
    again.extraArgs = {"--listen", "127.0.0.1:" + std::to_string(port)};
    restarted.emplace(again);
    RunResult r = child.wait();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("were not sent"), std::string::npos) << r.out;
    std::smatch failed;
    ASSERT_TRUE(
        std::regex_search(r.out, failed, std::regex("\\[ERROR\\] Failed to upload ([0-9]+) parts")))
        << r.out;
    const int failures = std::stoi(failed[1]);
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 5) << "parts 1 and 2 went up before the kill";
    // Every failure is the far end's answer: a reset, a refusal, a closed
    // connection; none is a time limit.
    size_t listed = 0;
    for (size_t at = r.out.find("* Uploading part "); at != std::string::npos;
         at = r.out.find("* Uploading part ", at + 1)) {
      std::string line = r.out.substr(at, r.out.find('\n', at) - at);
      EXPECT_NE(line.find("failed: Failed to get HTTP response: Put "), std::string::npos) << line;
      EXPECT_EQ(line.find("timed out"), std::string::npos) << line;
      ++listed;
    }
    EXPECT_EQ(listed, static_cast<size_t>(failures));
    ASSERT_TRUE(std::filesystem::exists(work.file(id + ".json")));

    // The next run sends the failed parts alone, and finishes.
    auto puts = [&] {
      std::istringstream lines(restarted->log());
      size_t count = 0;
      for (std::string line; std::getline(lines, line);) {
        count +=
            line.find(" PUT ") != std::string::npos && line.find(id + "?") != std::string::npos;
      }
      return count;
    };
    const size_t putsBefore = puts();
    RunOptions second;
    second.cwd = work.path();
    RunResult finished = run(programCommand(HOISTR_BIN, {"-u", id, "-w", std::to_string(workers),
                                                         "file.bin", "--url", restarted->url()}),
                             second);
    ASSERT_EQ(finished.status, 0) << finished.out;
    EXPECT_EQ(puts() - putsBefore, static_cast<size_t>(failures)) << restarted->log();
    Printed printed = printedResult(finished.out);
    HttpRequest get;
    get.url = printed.url;
    get.headers = {"Authorization: Bearer " + printed.token};
    HttpResponse download = httpRequest(get);
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(sha256Hex(download.body), sha256Hex(bytes));
  }
}

// Parts that the service holds already (a run's record was lost, say) are
// answered 409 from the query while hoistr still sends them, and the server
// closes those connections without reading the bodies: hoistr counts them as
// accepted, shows nothing of it, sends the rest and finalizes.
TEST_F(EndToEnd, PartsStoredAlreadyAreAcceptedWhileTheirBodiesAreStillGoingOut) {
  const std::string bytes = randomBytes(2 * kPartSize + 4321, 31);
  const std::string digest = sha256Hex(bytes);
  writeFile(work.file("file.bin"), bytes);
  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    std::string id = createUpload(data.path());
    // The request targets of parts 1 to 3, as hoistr sends them; 1 and 2 go now.
    std::vector<std::string> targets;
    for (size_t nr = 1; nr <= 3; ++nr) {
      targets.push_back("/api/uploads/" + id + "?file_digest=" + digest +
                        "&filename=file.bin&part_digest=" +
                        sha256Hex(bytes.substr((nr - 1) * kPartSize, kPartSize)) +
                        "&part_number=" + std::to_string(nr));
    }
    for (size_t nr = 1; nr <= 2; ++nr) {
      HttpRequest put;
      put.method = "PUT";
      put.url = server.url() + targets[nr - 1];
      put.body = bytes.substr((nr - 1) * kPartSize, kPartSize);
      put.chunked = true;
      ASSERT_EQ(httpRequest(put).status, 201);
    }

    RunResult r = hoistr({"-u", id, "-w", std::to_string(workers), "file.bin"});
    std::string out = withoutIntermediateRedraws(r.out);
    EXPECT_EQ(r.status, 0) << out;
    EXPECT_EQ(r.err, "");
    Printed printed = printedResult(out);
    std::string prefix = server.url() + "/d/";
    ASSERT_TRUE(printed.url.starts_with(prefix)) << out;
    EXPECT_EQ(out, banner(id, "file.bin") + digestBar("100.00 MiB") + digestLine(digest) +
                       announcement(3, workers) +
                       finalized(server.url(), printed.url.substr(prefix.size()), printed.token));
    EXPECT_FALSE(std::filesystem::exists(work.file(id + ".json")));

    // The request log: parts 1 and 2 refused without their bodies, part 3 stored.
    for (int nr : {1, 2, 3}) {
      std::string line = server.logLine(targets[nr - 1] + (nr < 3 ? " 409 " : " 201 "));
      EXPECT_NE(line, "") << server.log();
      if (nr < 3) {
        EXPECT_NE(line.find("the body was not read, the connection closed"), std::string::npos)
            << line;
      }
    }

    HttpRequest get;
    get.url = printed.url;
    get.headers = {"Authorization: Bearer " + printed.token};
    HttpResponse download = httpRequest(get);
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(sha256Hex(download.body), digest);
  }
}

// hoistr over TLS and HTTP/2 with nginx in front of hoistr-server, trusting the
// test's own authority through SSL_CERT_FILE. The server's certificate names
// localhost and 127.0.0.1.
class EndToEndTls : public EndToEnd {
 protected:
  using Env = std::map<std::string, std::optional<std::string>>;

  RunResult hoistrAt(const std::string& url, const std::vector<std::string>& args, Env env) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--url", url});
    // Nothing of the test's own environment decides whom the run trusts or goes
    // through. Wine reads the environment in the locale's character set: UTF-8,
    // for the paths with non-ASCII names.
    env.merge(Env{{"SSL_CERT_FILE", std::nullopt},
                  {"SSL_CERT_DIR", std::nullopt},
                  {"HTTPS_PROXY", std::nullopt},
                  {"https_proxy", std::nullopt},
                  {"LC_ALL", "C.UTF-8"}});
    RunOptions options;
    options.cwd = work.path();
    options.env = std::move(env);
    RunResult r = run(programCommand(HOISTR_BIN, all), options);
    r.out = withoutIntermediateRedraws(r.out);
    return r;
  }

  // The authority's certificate, copied into a folder of the given name.
  std::string authorityIn(const std::string& folder) const {
    std::filesystem::create_directories(certDir.file(folder));
    std::string path = certDir.file(folder) + "/authority.pem";
    std::filesystem::copy_file(certs.caFile, path,
                               std::filesystem::copy_options::overwrite_existing);
    return path;
  }

  // The request lines ("METHOD TARGET PROTOCOL") that nginx logged for the upload.
  std::vector<std::string> requestLines(const std::string& id) const {
    std::vector<std::string> lines;
    std::istringstream log(front.accessLog());
    for (std::string line; std::getline(log, line);) {
      size_t open = line.find('"'), close = line.find('"', open + 1);
      if (open == std::string::npos || close == std::string::npos) continue;
      std::string request = line.substr(open + 1, close - open - 1);
      if (request.find(" /api/uploads/" + id) != std::string::npos) lines.push_back(request);
    }
    return lines;
  }

  TempDir certDir;
  TestCertificates certs = makeTestCertificates(certDir, {});
  TlsFrontend front{server.url(), certs};
};

// Every request of the run goes as HTTP/2 (ALPN in the TLS handshake; a part's
// body of unannounced length goes as data frames), and the file that comes back
// through nginx is the file. The authority's file is found in a folder with a
// non-ASCII name, and an IP address in the URL matches the certificate's.
TEST_F(EndToEndTls, UploadsOverHttp2) {
  struct Case {
    const char* name;
    std::string host, folder;
    size_t size;
    int workers;
    std::string sizeText;
  } cases[] = {
      {"three parts", "localhost", "roots", 2 * kPartSize + 4321, 3, "100.00 MiB"},
      {"an IP address in the URL", "127.0.0.1", "roots", 1000, 1, "1000 B"},
      {"the authority's file in a folder with a non-ASCII name", "localhost",
       "Zertifikate für Jürgen", 1000, 1, "1000 B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = createUpload(data.path());
    const std::string bytes = randomBytes(c.size, static_cast<unsigned>(c.size));
    const std::string digest = sha256Hex(bytes);
    writeFile(work.file("file.bin"), bytes);
    const int parts = static_cast<int>(c.size == 0 ? 0 : (c.size + kPartSize - 1) / kPartSize);

    RunResult r =
        hoistrAt(front.url(c.host), {"-u", id, "-w", std::to_string(c.workers), "file.bin"},
                 {{"SSL_CERT_FILE", authorityIn(c.folder)}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    Printed printed = printedResult(r.out);
    const std::string prefix = front.url(c.host) + "/d/";
    ASSERT_TRUE(printed.url.starts_with(prefix)) << r.out;
    EXPECT_EQ(r.out,
              banner(id, "file.bin") + digestBar(c.sizeText) + digestLine(digest) +
                  announcement(parts, c.workers) +
                  finalized(front.url(c.host), printed.url.substr(prefix.size()), printed.token));

    std::vector<std::string> requests = requestLines(id);
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const std::string& line) { return line.starts_with("PUT "); }),
              parts);
    for (const std::string& line : requests) EXPECT_TRUE(line.ends_with(" HTTP/2.0")) << line;

    HttpRequest get;
    get.url = printed.url;
    get.headers = {"Authorization: Bearer " + printed.token};
    get.caFile = certs.caFile;
    HttpResponse download = httpRequest(get);
    EXPECT_EQ(download.status, 200) << download.error;
    EXPECT_EQ(sha256Hex(download.body), digest);
  }
}

// SSL_CERT_DIR names a folder of trusted certificates, found by their hash names
// (openssl rehash). OpenSSL reads it beside SSL_CERT_FILE's; Schannel takes no
// folder, and a certificate that then fails the check says that SSL_CERT_DIR was
// not used. Here only the folder holds the authority that signed the server's
// certificate; SSL_CERT_FILE holds another one.
TEST_F(EndToEndTls, CertificateFolderOfSslCertDir) {
  RunOptions inCertDir;
  inCertDir.cwd = certDir.path();
  RunResult other = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "other.key", "-out",
                         "other.crt", "-days", "2", "-subj", "/CN=another authority"},
                        inCertDir);
  ASSERT_EQ(other.status, 0) << other.err;
  std::filesystem::create_directories(certDir.file("folder"));
  std::filesystem::copy_file(certs.caFile, certDir.file("folder/authority.pem"));
  RunResult rehash = run({"/usr/bin/openssl", "rehash", certDir.file("folder")});
  ASSERT_EQ(rehash.status, 0) << rehash.err;
  const std::string id = createUpload(data.path());
  const std::string bytes = randomBytes(1000, 7);
  writeFile(work.file("file.bin"), bytes);

  RunResult r = hoistrAt(
      front.url(), {"-u", id, "-w", "1", "file.bin"},
      {{"SSL_CERT_FILE", certDir.file("other.crt")}, {"SSL_CERT_DIR", certDir.file("folder")}});
  EXPECT_EQ(r.err, "");
  if (testsWindowsBuild()) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[!] The upload with ID \"" + id + "\" does not exist\nError: Head \"" +
                         front.url() + "/api/uploads/" + id +
                         "\": schannel: CertGetCertificateChain trust error "
                         "CERT_TRUST_IS_PARTIAL_CHAIN (SSL_CERT_DIR was not used: Schannel takes "
                         "no folder of certificates; name a PEM file in SSL_CERT_FILE instead)\n");
    EXPECT_TRUE(requestLines(id).empty());
    return;
  }
  EXPECT_EQ(r.status, 0) << r.out;
  Printed printed = printedResult(r.out);
  const std::string prefix = front.url() + "/d/";
  ASSERT_TRUE(printed.url.starts_with(prefix)) << r.out;
  EXPECT_EQ(r.out, banner(id, "file.bin") + digestBar("1000 B") + digestLine(sha256Hex(bytes)) +
                       announcement(1, 1) +
                       finalized(front.url(), printed.url.substr(prefix.size()), printed.token));
}

}  // namespace
}  // namespace hoistr::testing

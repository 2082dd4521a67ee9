// hoistr against hoistr-server, both as built: the file that the service
// assembles, downloaded again with the printed URL and token, is the local file.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/http.h"
#include "support/process.h"
#include "support/program.h"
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

}  // namespace
}  // namespace hoistr::testing

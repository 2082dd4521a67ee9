// hoistr against hoistr-server, both as built: the file that the service
// assembles, downloaded again with the printed URL and token, is the local file.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/http.h"
#include "support/process.h"
#include "support/program.h"
#include "support/server.h"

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

}  // namespace
}  // namespace hoistr::testing

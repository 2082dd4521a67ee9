// The front end as a user meets it: the built binary, its standard output,
// standard error and exit status, compared byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/fake_http_server.h"
#include "support/process.h"
#include "support/program.h"

namespace hoistr::testing {
namespace {

const std::string kLight = std::string(80, '-') + "\n";

std::string usage() {
  return "\nUsage: hoistr -u=[ID] [OPTIONS] [FILE]\n\n"
         "Upload a file to the Norvane Upload Service.\n\n"
         "Provide the upload ID as the --upload-id option and the path to the file as the final "
         "argument.\n\n"
         "Example:\n\n"
         "    $ hoistr -u abcd123-... /tmp/myfile.tar.gz\n\n"
         "Options:\n"
         "  -u, --upload-id string   The Upload ID\n"
         "  -w, --workers int        Number of parallel workers (default " +
         std::to_string(platform::availableProcessors()) +
         ")\n"
         "\nVersion: " HOISTR_BUILD_VERSION " | Build: " HOISTR_BUILD_COMMIT "\n";
}

std::string optionError(const std::string& message) {
  return kLight + message + "\n" + kLight;
}

RunResult hoistr(const std::vector<std::string>& args, const std::string& cwd = "") {
  RunOptions options;
  options.cwd = cwd;
  return run(programCommand(HOISTR_BIN, args), options);
}

class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(file, "data"); }
  TempDir dir;
  std::string file = dir.file("data.bin");
};

TEST_F(FrontEnd, HelpPrintsOnlyTheUsageAndSucceeds) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"--help"},
      {"--help=now"},
      {"-u", "ID", file, "-h"},
      {"-h", "-u", "ID", file},
      {file, "--help"},
      {"-u", "ID", "--help"},
      {"a", "b", "-h"},
      {"-hq"},
      {"-h", "--bogus"},
  };
  for (const auto& args : cases) {
    RunResult r = hoistr(args);
    std::string where = ::testing::PrintToString(args);
    EXPECT_EQ(r.status, 0) << where;
    EXPECT_EQ(r.out, "") << where;
    EXPECT_EQ(r.err, usage()) << where;
  }
}

TEST_F(FrontEnd, OptionErrorsPrintBetweenSeparatorsWithTheUsage) {
  const std::string missing = dir.file("nope.bin");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases = {
      {{}, "[!] Path to the file is missing"},
      {{"-u", "ID"}, "[!] Path to the file is missing"},
      {{"-u", "ID", file, file}, "[!] Please pass only a single file to the command"},
      {{"-u", "ID", missing}, "[!] File \"" + missing + "\" does not exist"},
      {{missing}, "[!] File \"" + missing + "\" does not exist"},
      {{file}, "[!] The --upload-id option is missing"},
      {{file, "-u", ""}, "[!] The --upload-id option is missing"},
      {{"-u", "ID", "--", "-h"}, "[!] File \"-h\" does not exist"},
      {{"-u", "ID", "--bogus", file}, "[!] unknown flag: --bogus"},
      {{"--bogus", "-h"}, "[!] unknown flag: --bogus"},
      {{"-x", file}, "[!] unknown shorthand flag: 'x' in -x"},
      {{file, "-u"}, "[!] flag needs an argument: 'u' in -u"},
      {{"-u", "ID", file, "-w", "abc"},
       "[!] invalid argument \"abc\" for \"-w, --workers\" flag: not an integer"},
      {{"-u", "ID", file, "-w", "0"}, "[!] The --workers option must be at least 1"},
      {{"-u", "ID", file, "-w", "-2"}, "[!] The --workers option must be at least 1"},
  };
  // A link is followed: one whose target is missing names no file.
  const std::string dangling = dir.file("dangling.bin");
  std::filesystem::create_symlink(dir.file("gone.bin"), dangling);
  cases.push_back({{"-u", "ID", dangling}, "[!] File \"" + dangling + "\" does not exist"});
  // The name is quoted, each backslash and quote escaped. A
  // quote cannot be part of a Windows file name, and Windows takes a path that
  // goes on below a file for one that does not exist.
  if (testsWindowsBuild()) {
    cases.push_back(
        {{"-u", "ID", "C:\\data\\file.bin"}, "[!] File \"C:\\\\data\\\\file.bin\" does not exist"});
    cases.push_back(
        {{"-u", "ID", file + "/inner"}, "[!] File \"" + file + "/inner\" does not exist"});
  } else {
    cases.push_back({{"-u", "ID", "dir\\sub\\\"q\".bin"},
                     "[!] File \"dir\\\\sub\\\\\\\"q\\\".bin\" does not exist"});
    cases.push_back({{"-u", "ID", file + "/inner"},
                     "[!] Error reading file \"" + file + "/inner\": stat " + file +
                         "/inner: Not a directory"});
  }
  for (const auto& c : cases) {
    RunResult r = hoistr(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << where;
    EXPECT_EQ(r.out, optionError(c.message)) << where;
    EXPECT_EQ(r.err, usage()) << where;
  }
}

TEST_F(FrontEnd, RelativePathsAndDirectoriesPassTheChecks) {
  // Passing the checks means the command reaches the upload driver, which here
  // finds no service on a closed port; the front end printed nothing of its own.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-u", "ID", "data.bin", "--url", "http://127.0.0.1:1"},
        std::vector<std::string>{"-u", "ID", ".", "--url", "http://127.0.0.1:1"}}) {
    RunResult r = hoistr(args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find(kLight), std::string::npos) << r.out;
  }
}

// Every way of giving the upload ID reaches the driver with the same value, which
// the service's "no such upload" answer shows.
TEST_F(FrontEnd, EveryOptionFormSetsTheUploadID) {
  FakeHttpServer service({Reply::status(404, "Not Found")});
  const std::string url = service.url();
  struct Case {
    std::vector<std::string> args;
    std::string id;
  } cases[] = {
      {{"-u", "ID", file}, "ID"},
      {{"-uID", file}, "ID"},
      {{"-u=ID", file}, "ID"},
      {{"--upload-id", "ID", file}, "ID"},
      {{"--upload-id=ID", file}, "ID"},
      {{file, "-u", "ID"}, "ID"},
      {{file, "--upload-id=ID"}, "ID"},
      {{"-u", "A", file, "-u", "B"}, "B"},
      {{"-u", "-w", file}, "-w"},
      {{"-u=", file}, "="},
      {{"-u", "abc/def", file}, "def"},
      {{"-u", "abc/", file}, ""},
      {{"-w", "010", "-u", "ID", file}, "ID"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--url");
    args.push_back(url);
    RunResult r = hoistr(args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << where;
    EXPECT_EQ(r.out, "[!] The upload with ID \"" + c.id + "\" does not exist\n") << where;
    EXPECT_EQ(r.err, "") << where;
  }
  // The request addressed the upload the user named: "abc/" leaves an empty ID.
  std::vector<RecordedRequest> requests = service.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].target, "/api/uploads/ID");
  EXPECT_EQ(requests[11].target, "/api/uploads/");
}

}  // namespace
}  // namespace hoistr::testing

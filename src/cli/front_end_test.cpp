#include "cli/front_end.h"

#include <gtest/gtest.h>

namespace hoistr::cli {
namespace {

// The commands the front end hands over; its printed errors are checked by the
// system tests that run the binary.
TEST(ParseCommandLine, FillsTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string id;
    int64_t workers;
    std::string url;
  } cases[] = {
      {{"hoistr", "-u", "abc/def", "/"}, "def", -1, ""},
      {{"hoistr", "-u", "abc/", "/"}, "", -1, ""},
      {{"hoistr", "-u", "a/b/c", "/"}, "c", -1, ""},
      {{"hoistr", "-w", "010", "-u", "x", "/"}, "x", 8, ""},
      {{"hoistr", "-w", "0x10", "-u", "x", "/"}, "x", 16, ""},
      {{"hoistr", "/", "--url", "http://h:1/x/", "-ux"}, "x", -1, "http://h:1/x/"},
  };
  for (const auto& c : cases) {
    auto outcome = parseCommandLine(c.args);
    auto* cmd = std::get_if<std::unique_ptr<upload::UploadCmd>>(&outcome);
    ASSERT_NE(cmd, nullptr) << ::testing::PrintToString(c.args);
    EXPECT_EQ((*cmd)->settings().UploadID, c.id);
    EXPECT_EQ((*cmd)->settings().Filepath, "/");
    if (c.workers > 0) {
      EXPECT_EQ((*cmd)->settings().NumWorkers, c.workers);
    }
    EXPECT_EQ((*cmd)->settings().ApiURL, c.url.empty() ? buildInfo().defaultURL : c.url);
    EXPECT_TRUE((*cmd)->UploadedParts.snapshot().empty());
  }
}

}  // namespace
}  // namespace hoistr::cli

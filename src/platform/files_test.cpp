/*
 * Checks the whole-file functions on a real disk: what they read and write, the text of their
 * errors, and that a replacement leaves no temporary file behind whether it succeeds or fails.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>

#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace hoistr::platform {
namespace {

namespace fs = std::filesystem;


// Everything in the directory but the named files: what a write left behind.
std::vector<std::string> othersIn(const std::string& dir, std::vector<std::string> expected) {
  std::vector<std::string> others;
  // Looks at this directory only, not below it, so a file inside a subdirectory is not reported.
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
      others.push_back(name);
    }
  }
  return others;
}

TEST(ReadWholeFile, ReadsEverythingOrSaysWhy) {
  testing::TempDir dir;
  std::string big(200000, 'x');
  // One different byte far from both ends shows pieces that are lost or out of order, which a run
  // of equal bytes would hide.
  big[123456] = 'y';
  testing::writeFile(dir.file("big"), big);
  EXPECT_EQ(readWholeFile(dir.file("big")).value(), big);
  testing::writeFile(dir.file("empty"), "");
  EXPECT_EQ(readWholeFile(dir.file("empty")).value(), "");

  EXPECT_EQ(readWholeFile(dir.file("none")).error().message(),
            "open " + dir.file("none") + ": " + testing::kNoSuchFile);
  // Systems differ in where they refuse a directory; the read error can be seen only where the
  // open succeeds.
  if (testing::kDirectoriesOpenAsFiles) {
    EXPECT_EQ(readWholeFile(dir.path()).error().message(),
              "read " + dir.path() + ": " + testing::kReadingADirectory);
  }
}

TEST(ReplaceFile, CreatesAndReplacesWithMode0644AndLeavesNothingBehind) {
  testing::TempDir dir;
  std::string path = dir.file("record.json");
#ifndef _WIN32
  ::umask(022);
#endif

  ASSERT_TRUE(replaceFile(path, "first").ok());
  EXPECT_EQ(testing::readFile(path), "first");
#ifdef _WIN32
  // Windows has no such bits: an ordinary file that anyone may write.
  auto perms = std::filesystem::status(path).permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none);
#else
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type from st_mode. A umask of 022 takes nothing from 0644, so the bits
  // must match exactly.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
#endif

  // Shorter content over longer must leave nothing of the old, and empty content must still make a
  // file.
  ASSERT_TRUE(replaceFile(path, "").ok());
  EXPECT_EQ(testing::readFile(path), "");
  ASSERT_TRUE(replaceFile(path, std::string(1 << 20, 'z')).ok());
  EXPECT_EQ(testing::readFile(path), std::string(1 << 20, 'z'));
  EXPECT_EQ(othersIn(dir.path(), {"record.json"}), std::vector<std::string>{});
}

TEST(ReplaceFile, AFailureLeavesTheOldFileAndNoTemporary) {
  testing::TempDir dir;
  // A directory in the record's place cannot be replaced by a file.
  fs::create_directory(dir.file("record.json"));
  // A file inside keeps the directory from being empty and shows afterwards that it was not
  // touched.
  testing::writeFile(dir.file("record.json/inside"), "kept");
  Error err = replaceFile(dir.file("record.json"), "new");
  ASSERT_FALSE(err.ok());
  // The middle of the temporary name differs from run to run, so only the two ends of the message
  // are compared. Failing at the rename means that the temporary file had been made, which gives
  // the check for leftovers its point.
  EXPECT_TRUE(err.message().starts_with("rename " + dir.path() + "/.record.json."))
      << err.message();
  EXPECT_TRUE(err.message().ends_with(".tmp to " + dir.file("record.json") + ": " + testing::kRenameOverDirectory))
      << err.message();
  EXPECT_EQ(testing::readFile(dir.file("record.json/inside")), "kept");
  EXPECT_EQ(othersIn(dir.path(), {"record.json"}), std::vector<std::string>{});

  // No directory to put the temporary file in.
  err = replaceFile(dir.file("missing/record.json"), "new");
  EXPECT_TRUE(err.message().starts_with("create " + dir.path() + "/missing/.record.json."))
      << err.message();
  EXPECT_TRUE(err.message().ends_with(".tmp: " + testing::kNoSuchPath)) << err.message();
}

TEST(ReplaceFile, TheTemporaryNameStaysShortForALongName) {
  testing::TempDir dir;
  std::string name = std::string(250, 'n') + ".json";  // 255 bytes: the longest name allowed
  // A temporary name made of the whole name plus its own additions would pass the limit of 255
  // bytes and could not be created.
  ASSERT_TRUE(replaceFile(dir.file(name), "x").ok());
  EXPECT_EQ(testing::readFile(dir.file(name)), "x");
}

}  // namespace
}  // namespace hoistr::platform

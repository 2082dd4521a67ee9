#include "platform/file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace hoistr::platform {
namespace {

std::string readAll(File& file, size_t chunk) {
  std::string out;
  std::string buffer(chunk, '\0');
  while (true) {
    ReadResult r = file.read(buffer.data(), buffer.size());
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    if (r.count == 0) return out;
    out.append(buffer.data(), r.count);
  }
}

TEST(File, ReadsSizesSeeksAndMoves) {
  testing::TempDir dir;
  std::string path = dir.file("data");
  testing::writeFile(path, "0123456789");

  auto opened = File::open(path);
  ASSERT_TRUE(opened) << opened.error().message();
  File file = std::move(*opened);
  EXPECT_EQ(file.size().value(), 10);
  EXPECT_EQ(readAll(file, 3), "0123456789");
  char byte;
  EXPECT_TRUE(file.read(&byte, 1).atEnd());

  ASSERT_TRUE(file.seek(4).ok());
  File moved = std::move(file);
  EXPECT_EQ(readAll(moved, 100), "456789");
  EXPECT_FALSE(file.read(nullptr, 1).error.ok()) << "a moved-from file has no descriptor";
}

TEST(File, FailuresCarryThePathAndTheSystemText) {
  testing::TempDir dir;
  auto missing = File::open(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.file("missing") + ": " + testing::kNoSuchFile);

  if (!testing::kDirectoriesOpenAsFiles) return;
  // A directory opens for reading, but reading it fails.
  auto opened = File::open(dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  char byte;
  ReadResult r = opened->read(&byte, 1);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.error.message(), "read " + dir.path() + ": " + testing::kReadingADirectory);

  EXPECT_EQ(opened->seek(-1).message(), "seek " + dir.path() + ": Invalid argument");
}

}  // namespace
}  // namespace hoistr::platform

/*
 * Exercises File on real files in a temporary directory. One test follows a single file through
 * stamp, read, seek and move; the other compares whole error messages and kinds, so a change of
 * wording in open or seek shows up here.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace hoistr::platform {
namespace {

// Stops only at a count of 0, never at a short read: ten bytes in chunks of 3 arrive as 3, 3, 3
// and 1, and a fifth read ends the loop.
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
  EXPECT_EQ(file.stamp().value().size, 10);
  EXPECT_EQ(readAll(file, 3), "0123456789");
  char byte;
  EXPECT_TRUE(file.read(&byte, 1).atEnd());

  // The seek goes back from the end, and the position must survive the move: from offset 4 of ten
  // bytes, six are left, "456789".
  ASSERT_TRUE(file.seek(4).ok());
  File moved = std::move(file);
  EXPECT_EQ(readAll(moved, 100), "456789");
  // The null buffer is never filled, because the read already fails on the handle value that the
  // move left behind.
  EXPECT_FALSE(file.read(nullptr, 1).error.ok()) << "a moved-from file has no descriptor";
}

TEST(File, FailuresCarryThePathAndTheSystemText) {
  testing::TempDir dir;
  auto missing = File::open(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.file("missing") + ": " + testing::kNoSuchFile);

  // A directory is refused as it opens, before anything is read from it.
  auto directory = File::open(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), dir.path() + " is a directory");
  EXPECT_EQ(directory.error().kind(), ErrorKind::kNotRegularFile);
#ifdef _WIN32
  // A pipe or device path is refused unopened; a name that Windows maps to a
  // device is the file of that name in the working directory, here none.
  for (const char* device : {"\\\\.\\pipe\\hoistr-file-test", "\\\\.\\NUL"}) {
    auto opened = File::open(device);
    ASSERT_FALSE(opened) << device;
    EXPECT_EQ(opened.error().message(), std::string(device) + " is not a regular file");
  }
  auto nul = File::open("NUL");
  ASSERT_FALSE(nul);
  // kOther rather than kNotRegularFile shows that the name was looked up as a file and not refused
  // as a device.
  EXPECT_EQ(nul.error().kind(), ErrorKind::kOther) << nul.error().message();
#else
  // The device itself opens without trouble, so this refusal comes from the check of the file
  // type.
  auto device = File::open("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "/dev/null is not a regular file");
  EXPECT_EQ(device.error().kind(), ErrorKind::kNotRegularFile);

  testing::writeFile(dir.file("f"), "x");
  auto opened = File::open(dir.file("f"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->seek(-1).message(), "seek " + dir.file("f") + ": Invalid argument");
#endif
}

}  // namespace
}  // namespace hoistr::platform

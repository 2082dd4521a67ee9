#include "service/request_layout.h"

#include <gtest/gtest.h>

namespace hoistr::service {
namespace {

const std::string kFile(64, 'a');
const std::string kPart(64, 'b');

struct Command : Endpoint {
  Command(std::string api, std::string id, std::string path)
      : Endpoint{std::move(api), std::move(id), std::move(path)} {}
};

TEST(RequestLayout, TheThreeUrlsJoinTheBaseUnchanged) {
  Command cmd("https://up.example/base", "abc-123", "/tmp/f.bin");
  EXPECT_EQ(existsUrl(cmd), "https://up.example/base/api/uploads/abc-123");
  EXPECT_EQ(putUrl(cmd, kFile, 1, kPart),
            "https://up.example/base/api/uploads/abc-123?file_digest=" + kFile +
                "&filename=f.bin&part_digest=" + kPart + "&part_number=1");
  EXPECT_EQ(finalizeUrl(cmd, kFile),
            "https://up.example/base/api/uploads/abc-123/" + kFile + "/_finalize");
  // A trailing slash stays: two slashes before "api".
  EXPECT_EQ(existsUrl(Command("http://h/", "x", "f")), "http://h//api/uploads/x");
}

TEST(RequestLayout, QueryEncodesTheNameByteByByteAndEndsWithThePartNumber) {
  Command cmd("http://h", "id", "C:\\data\\my file+1.tar.gz");
  EXPECT_EQ(putUrl(cmd, kFile, 10, kPart), "http://h/api/uploads/id?file_digest=" + kFile +
                                               "&filename=my+file%2B1.tar.gz&part_digest=" + kPart +
                                               "&part_number=10");
  EXPECT_EQ(queryEscape("Grüße ~-._*/&="), "Gr%C3%BC%C3%9Fe+~-._%2A%2F%26%3D");
}

TEST(RequestLayout, WindowsBaseName) {
  struct Case {
    std::string path, base;
  } cases[] = {
      {"", "."},
      {"file.bin", "file.bin"},
      {"C:file.bin", "file.bin"},
      {"C:\\dir\\file.bin", "file.bin"},
      {"C:/dir/sub/file.bin", "file.bin"},
      {"/tmp/dir/file.bin//", "file.bin"},
      {"dir\\file.bin\\\\", "file.bin"},
      {"\\", "\\"},
      {"C:\\", "\\"},
      {"C:", "\\"},
      {"\\\\server\\share\\dir\\f.bin", "f.bin"},
      {"\\\\server\\share", "\\"},
      {"\\\\.\\C:\\f.bin", "f.bin"},
      {"//?/UNC/server/share/f.bin", "f.bin"},
      {"\\\\.\\UNC\\server\\share", "\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(windowsBaseName(c.path), c.base) << c.path;
}

TEST(RequestLayout, UploadIdIsOnePathSegment) {
  struct Case {
    std::string id, segment;
  } cases[] = {
      {"abcd123-XYZ_~.v2", "abcd123-XYZ_~.v2"},
      {"a?b#c", "a%3Fb%23c"},
      {"50%", "50%25"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"a\nb", "a%0Ab"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"a.b/..", "a.b%2F.."},
  };
  for (const Case& c : cases) EXPECT_EQ(uploadIdSegment(c.id), c.segment) << c.id;
  EXPECT_EQ(existsUrl(Command("http://h", "..", "f")), "http://h/api/uploads/%2E%2E");
}

}  // namespace
}  // namespace hoistr::service

// Temporary directories that remove themselves, and whole-file reads and writes,
// for tests on any system. For test code only; each object belongs to one thread.
#pragma once

#include <string>

namespace hoistr::testing {

namespace detail {
// A fresh directory under TMPDIR (the system's temporary directory without it).
std::string makeTempDir();
}  // namespace detail

// A fresh directory under TMPDIR, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace hoistr::testing

/*
 * Claims a directory by creating it under a random name, so creation itself settles whether the
 * name was free, and deletes the tree with its owner.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace hoistr::testing {

std::string detail::makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; an empty parent would put the directory in the working
  // directory.
  std::filesystem::path parent =
      base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path dir = parent / ("hoistr-test-" + std::to_string(random()));
    std::error_code ec;
    // create_directory is false when the name is taken: then another is tried.
    if (std::filesystem::create_directory(dir, ec)) return dir.generic_string();
    // With a missing parent, say, another name would fail too, so the loop ends here.
    if (ec) throw std::runtime_error("cannot create a directory under " + parent.string());
  }
  throw std::runtime_error("every temporary directory name tried is taken");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

TempDir::TempDir() : path_(detail::makeTempDir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error_code a failed removal does not throw, which in a destructor would end the
  // program.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace hoistr::testing

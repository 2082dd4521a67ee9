// Names for the temporary file that replaceFile writes before it renames it over
// the real one.
#pragma once

#include <random>
#include <string>

namespace hoistr::platform::detail {

// Where the directory part of a path ends: after its last separator ("/", and on
// Windows "\" and the ":" of a drive as well), 0 without one.
inline size_t directoryEnd(const std::string& path) {
#ifdef _WIN32
  size_t at = path.find_last_of("/\\:");
#else
  size_t at = path.rfind('/');
#endif
  return at == std::string::npos ? 0 : at + 1;
}

// A fresh name in the directory of path. It starts with a dot and keeps the
// start of the file's own name, so that one left behind by a killed process is
// recognisable; eight random letters make it unlikely to be taken.
inline std::string temporaryNameBeside(const std::string& path, std::random_device& random) {
  size_t end = directoryEnd(path);
  std::string base = path.substr(end);
  // Short enough that a long file name still leaves room for the suffix.
  if (base.size() > 64) base.resize(64);
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = path.substr(0, end) + "." + base + ".";
  for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof(kLetters) - 1)];
  return name + ".tmp";
}

}  // namespace hoistr::platform::detail

// What the system says for the failures that tests provoke, for each system in
// one place. For test code only.
#pragma once

#include <string>

namespace hoistr::testing {

#ifdef _WIN32
inline const std::string kNoSuchFile = "The system cannot find the file specified.";
inline const std::string kNoSuchPath = "The system cannot find the path specified.";
// Windows will not move a file over a directory.
inline const std::string kRenameOverDirectory = "Access is denied.";
// Windows does not open a directory as a file at all; POSIX opens it, and then
// the read fails.
inline constexpr bool kDirectoriesOpenAsFiles = false;
inline const std::string kReadingADirectory = "";
inline const std::string kNameTooLong = "The filename or extension is too long.";
// Reading the whole of a directory as if it were a file.
inline std::string wholeDirectoryReadFailure(const std::string& path) {
  return "open " + path + ": Access is denied.";
}
#else
inline const std::string kNoSuchFile = "No such file or directory";
inline const std::string kNoSuchPath = "No such file or directory";
inline const std::string kRenameOverDirectory = "Is a directory";
inline constexpr bool kDirectoriesOpenAsFiles = true;
inline const std::string kReadingADirectory = "Is a directory";
inline const std::string kNameTooLong = "File name too long";
inline std::string wholeDirectoryReadFailure(const std::string& path) {
  return "read " + path + ": Is a directory";
}
#endif

}  // namespace hoistr::testing

// What the system says for the failures that tests provoke, for each system in
// one place. For test code only.
#pragma once

#include <string>

#ifdef _WIN32
#include "platform/windows/wide.h"
#endif

namespace hoistr::testing {

#ifdef _WIN32
// The system's own wording for each code, which wine words differently from
// Windows: the tests check that the right code is reported.
inline const std::string kNoSuchFile = platform::windows::systemMessage(2);   // file not found
inline const std::string kNoSuchPath = platform::windows::systemMessage(3);   // path not found
// Windows will not move a file over a directory.
inline const std::string kRenameOverDirectory = platform::windows::systemMessage(5);  // access denied
// Windows does not open a directory as a file at all; POSIX opens it, and then
// the read fails.
inline constexpr bool kDirectoriesOpenAsFiles = false;
inline const std::string kReadingADirectory = "";
// Reading the whole of a directory as if it were a file.
inline std::string wholeDirectoryReadFailure(const std::string& path) {
  return "open " + path + ": " + platform::windows::systemMessage(5);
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

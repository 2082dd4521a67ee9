// Text between the program, which speaks UTF-8 throughout, and the wide-character
// (UTF-16) Windows API; and the system's own text for an error code.
#pragma once

#include <string>
#include <string_view>

namespace hoistr::platform::windows {

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring toWide(std::string_view utf8);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string toUtf8(std::wstring_view wide);
// The system's text for an error code (GetLastError), as FormatMessageW gives it
// without its line end: "The system cannot find the file specified."
std::string systemMessage(unsigned long code);

}  // namespace hoistr::platform::windows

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
// The path in the form that every file call here takes: the full path in its
// "\\?\" form ("\\?\UNC\server\share\..." for a share), which no 260-character
// limit applies to, whatever the system's long-path setting. The full path is made
// as the system makes it (GetFullPathNameW: relative to the working directory,
// "/" turned into "\", "." and ".." resolved, dots and spaces at the end of a name
// dropped), so the file is the one that the path names anywhere else; but a last
// name that the system would take for a device (NUL, COM1, and before Windows 11
// also such a name with an extension, aux.bin) stays the name of a file in its
// folder. A path already in "\\?\" form is kept as it is, and so is a "\\.\"
// path, except that one of a drive ("\\.\C:\...") takes the "\\?\" form; an
// empty path stays empty.
std::wstring fileSystemPath(std::string_view path);
// Whether a path as fileSystemPath gives it names a device or a pipe rather than
// a file: the "\\.\" form.
bool namesDevice(std::wstring_view path);
// The system's text for an error code (GetLastError), as FormatMessageW gives it
// without its line end: "The system cannot find the file specified."
std::string systemMessage(unsigned long code);

}  // namespace hoistr::platform::windows

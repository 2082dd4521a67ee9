/*
 * Makes a file name that Windows opens as an ordinary file. Forbidden characters go first, then
 * dots and spaces at the end, and the device check comes last, so that it judges the name as
 * already changed.
 */
#include "platform/file_names.h"

#include <string_view>
#include <utility>

#include "platform/ascii.h"

namespace hoistr::platform {
namespace {

bool isDeviceName(std::string_view stem) {
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equalsIgnoringAsciiCase(stem, device)) return true;
  }
  for (std::string_view port : {"COM", "LPT"}) {
    if (!startsWithIgnoringAsciiCase(stem, port)) continue;
    std::string_view number = stem.substr(port.size());
    // Exactly one digit counts: COM1 is a device, while COM10 leaves "10" and passes.
    if (number.size() == 1 && isAsciiDigit(number[0])) return true;
    // Superscript one, two and three, in UTF-8.
    if (number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3") return true;
  }
  return false;
}

}  // namespace

std::string windowsRegularFileName(std::string name) {
  for (char& c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  // Works backwards until another character stands at the end: "name . " becomes "name___".
  for (size_t end = name.size(); end > 0 && (name[end - 1] == '.' || name[end - 1] == ' ');) {
    name[--end] = '_';
  }
  std::string_view stem = std::string_view(name).substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (isDeviceName(stem)) name.insert(0, "_");
  return name;
}

std::string regularFileName(std::string name) {
#ifdef _WIN32
  return windowsRegularFileName(std::move(name));
#else
  return name;
#endif
}

}  // namespace hoistr::platform

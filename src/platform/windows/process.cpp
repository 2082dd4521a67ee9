#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <bit>

#include "platform/process.h"
#include "platform/stream_write.h"
#include "platform/windows/wide.h"

namespace hoistr::platform {
namespace {

bool writeAllBytes(HANDLE handle, std::string_view text) {
  while (!text.empty()) {
    DWORD chunk = text.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(text.size());
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), chunk, &written, nullptr)) return false;
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

// A console shows UTF-16, whatever its code page: the text goes there through
// WriteConsoleW. A file or a pipe gets the UTF-8 bytes as they are.
void detail::writeWhole(Stream stream, std::string_view text) {
  HANDLE handle = GetStdHandle(stream == Stream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode;
  if (!GetConsoleMode(handle, &mode)) {
    writeAllBytes(handle, text);
    return;
  }
  std::wstring wide = windows::toWide(text);
  std::wstring_view left = wide;
  while (!left.empty()) {
    DWORD chunk = left.size() > 16384 ? 16384 : static_cast<DWORD>(left.size());
    // A character outside the Basic Multilingual Plane stays in one piece.
    if (chunk < left.size() && IS_HIGH_SURROGATE(left[chunk - 1])) --chunk;
    DWORD written = 0;
    if (!WriteConsoleW(handle, left.data(), chunk, &written, nullptr) || written == 0) return;
    left.remove_prefix(written);
  }
}

int64_t availableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return std::popcount(static_cast<uint64_t>(process));
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

void ignoreBrokenPipes() {}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(windows::toUtf8(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace hoistr::platform

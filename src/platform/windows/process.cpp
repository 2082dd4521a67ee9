#include <windows.h>

#include <bit>

#include "platform/command_line.h"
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

// A process limited to some processors by its affinity mask counts those. An
// unlimited one counts the processors of every group: a machine with more than 64
// has several groups, and the mask shows one of them (the system spreads a
// process's threads over all groups on Windows 11 and Server 2022). The mask
// reads 0 when the process's threads already run in several groups.
int64_t availableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0 &&
      process != system) {
    return std::popcount(static_cast<uint64_t>(process));
  }
  DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (all > 0) return all;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

void ignoreBrokenPipes() {}

// Split here rather than by CommandLineToArgvW, whose shell32 would load user32
// and gdi32 (see command_line.h).
std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> args = splitWindowsCommandLine(windows::toUtf8(GetCommandLineW()));
  if (args.empty()) return std::vector<std::string>(argv, argv + argc);
  return args;
}

}  // namespace hoistr::platform

#include "platform/windows/wide.h"

#include <windows.h>

#include <climits>

namespace hoistr::platform::windows {

std::wstring toWide(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return std::wstring();
  int size = static_cast<int>(utf8.size());
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

std::string toUtf8(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return std::string();
  int size = static_cast<int>(wide.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

namespace {

// The full path as GetFullPathNameW makes it; empty when it cannot.
std::wstring fullPath(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return std::wstring();
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.resize(n);  // n counts the terminating null when the buffer is short
  }
}

// A full path in its "\\?\" form.
std::wstring longForm(std::wstring full) {
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return full;
}

bool isDriveLetter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

}  // namespace

std::wstring fileSystemPath(std::string_view path) {
  std::wstring wide = toWide(path);
  if (wide.empty() || wide.starts_with(L"\\\\?\\")) return wide;
  if (wide.starts_with(L"\\\\.\\")) {
    // "\\.\C:\dir\file" is the file dir\file on drive C.
    if (wide.size() >= 7 && isDriveLetter(wide[4]) && wide[5] == L':' && wide[6] == L'\\') {
      return L"\\\\?\\" + wide.substr(4);
    }
    return wide;
  }
  std::wstring full = fullPath(wide);
  if (full.empty()) return wide;  // the call that takes it will say what is wrong
  if (full.starts_with(L"\\\\.\\")) {
    // The system took the last name for a device: the file of that name in its
    // folder is meant, which only the "\\?\" form reaches.
    size_t cut = wide.find_last_of(L"\\/");
    std::wstring folder = L".", name = wide;
    if (cut != std::wstring::npos) {
      folder = wide.substr(0, cut + 1);
      name = wide.substr(cut + 1);
    } else if (wide.size() >= 2 && wide[1] == L':') {
      folder = wide.substr(0, 2);
      name = wide.substr(2);
    }
    while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
    std::wstring base = longForm(fullPath(folder));
    if (name.empty() || base.empty() || base.starts_with(L"\\\\.\\")) return full;
    if (!base.ends_with(L'\\')) base += L'\\';
    return base + name;
  }
  return longForm(std::move(full));
}

bool namesDevice(std::wstring_view path) {
  return path.starts_with(L"\\\\.\\");
}

std::string systemMessage(unsigned long code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text),
      0, nullptr);
  if (n == 0 || text == nullptr) return "error " + std::to_string(code);
  std::wstring message(text, n);
  LocalFree(text);
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.pop_back();
  }
  return toUtf8(message);
}

}  // namespace hoistr::platform::windows

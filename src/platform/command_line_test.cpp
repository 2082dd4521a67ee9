#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/windows/wide.h"
#endif

namespace hoistr::platform {
namespace {

using Args = std::vector<std::string>;

const struct {
  std::string line;
  Args args;
} kCases[] = {
    {"hoistr", {"hoistr"}},
    {"hoistr   ", {"hoistr"}},
    {"hoistr -u abc file.bin", {"hoistr", "-u", "abc", "file.bin"}},
    {"hoistr\t-u\t\tabc", {"hoistr", "-u", "abc"}},
    // The program's name: quoted up to the next quote, backslashes kept.
    {"\"C:\\Program Files\\hoistr.exe\" -h", {"C:\\Program Files\\hoistr.exe", "-h"}},
    {"\"C:\\a b\\hoistr.exe\"x y", {"C:\\a b\\hoistr.exe", "x", "y"}},
    {"C:\\tools\\hoistr.exe\\\" x", {"C:\\tools\\hoistr.exe\\\"", "x"}},
    {"\"unterminated name", {"unterminated name"}},
    // Quoted stretches, empty arguments, text in several scripts.
    {"p \"a b\" c", {"p", "a b", "c"}},
    {"p \"\" x", {"p", "", "x"}},
    {"p a\"b c\"d", {"p", "ab cd"}},
    {"p \"Zürich Ünïcödé 東京\"", {"p", "Zürich Ünïcödé 東京"}},
    {"p \"open to the end", {"p", "open to the end"}},
    // Backslashes: literal unless before a quote.
    {"p C:\\dir\\file.bin", {"p", "C:\\dir\\file.bin"}},
    {"p \"C:\\dir with space\\\\\"", {"p", "C:\\dir with space\\"}},
    {"p a\\\\\\\"b", {"p", "a\\\"b"}},
    {"p a\\\\\"b c\"", {"p", "a\\b c"}},
    {"p \\\"x\\\"", {"p", "\"x\""}},
    {"p a\\\\b\\", {"p", "a\\\\b\\"}},
    // Runs of quotes, counted modulo 3.
    {"p \"a\"\"b\"", {"p", "a\"b"}},
    {"p \"a\"\"b c\"", {"p", "a\"b", "c"}},
    {"p \"\"\"\"", {"p", "\""}},
    {"p \"\"\"x\"\"\"", {"p", "\"x\""}},
    {"p a\"\"\"b", {"p", "a\"b"}},
};

TEST(SplitWindowsCommandLine, FollowsTheSystemSplittersRules) {
  for (const auto& c : kCases) {
    EXPECT_EQ(splitWindowsCommandLine(c.line), c.args) << c.line;
  }
  EXPECT_EQ(splitWindowsCommandLine(""), Args{});
}

#ifdef _WIN32
// The system's own splitter, where the program no longer asks it: the same
// arguments for every line.
TEST(SplitWindowsCommandLine, AgreesWithCommandLineToArgvW) {
  for (const auto& c : kCases) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(windows::toWide(c.line).c_str(), &count);
    ASSERT_NE(wide, nullptr) << c.line;
    Args system;
    for (int i = 0; i < count; ++i) system.push_back(windows::toUtf8(wide[i]));
    LocalFree(wide);
    EXPECT_EQ(splitWindowsCommandLine(c.line), system) << c.line;
  }
}
#endif

}  // namespace
}  // namespace hoistr::platform

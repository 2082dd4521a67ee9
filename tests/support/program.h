// The programs that the system tests run, chosen in one place. By default they
// are this build's own (their paths come in at compile time). With
// HOISTR_TEST_WINDOWS_BUILD naming the directory of a Windows build, the same
// tests run that build's NAME.exe under wine instead (the wine loader from
// HOISTR_TEST_WINE, else /usr/lib/wine/wine64); servers, fake services, proxies
// and tmux stay Linux processes on loopback. For test code only.
#pragma once

#include <string>
#include <vector>

namespace hoistr::testing {

// The system the programs under test were built for.
bool testsWindowsBuild();

// The command that runs the program built at `path` (this build's) with the
// arguments: the program itself, or the Windows build's under wine.
std::vector<std::string> programCommand(const std::string& path,
                                        const std::vector<std::string>& args = {});

// The same as one line for sh, every word quoted.
std::string programShellCommand(const std::string& path, const std::vector<std::string>& args);

// The word quoted for sh.
std::string shellQuote(const std::string& word);

// Where Windows differs from Linux by design, the tests expect each system's own
// behaviour; these say which.

// Windows error codes that the tests provoke.
inline constexpr unsigned kWindowsFileNotFound = 2;
inline constexpr unsigned kWindowsPathNotFound = 3;
inline constexpr unsigned kWindowsAccessDenied = 5;
inline constexpr unsigned kWindowsInvalidName = 123;

// The system's words for a failure: strerror's for the errno on Linux; on
// Windows FormatMessage's for the Windows code, asked of the Windows build
// itself (system_text.exe), since wine words them differently from Windows.
std::string systemText(int posixError, unsigned windowsCode);

// The signals that end a run as an interrupt: Ctrl+C (SIGINT), SIGTERM and
// SIGHUP on Linux. Windows has no SIGTERM or SIGHUP (a console's close, logoff
// and shutdown events take their place, and no other process can raise them);
// wine delivers SIGINT to a Windows program as the console's Ctrl+C.
std::vector<int> interruptSignals();

// Whether the Windows program under wine differs here from Windows itself: true
// when the programs run under wine, after printing what differs and that the
// check is left out. Only for ways in which wine differs from Windows, never for
// what Windows does by design.
bool wineDiffers(const std::string& what);

// Skips the rest of a test when the programs run under wine, printing the
// reason. Only for ways in which wine differs from Windows, never for what
// Windows does by design.
#define HOISTR_SKIP_UNDER_WINE(reason) \
  if (::hoistr::testing::testsWindowsBuild()) GTEST_SKIP() << "under wine: " << (reason)

}  // namespace hoistr::testing

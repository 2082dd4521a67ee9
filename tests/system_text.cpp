// Prints the system's own text for each Windows error code given, one per line:
// the words hoistr.exe uses in its messages, which the system tests that run it
// expect. Wine words them differently from Windows.
#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "platform/windows/wide.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const auto code = static_cast<unsigned long>(std::strtoul(argv[i], nullptr, 10));
    hoistr::platform::writeStdout(hoistr::platform::windows::systemMessage(code) + "\n");
  }
  return 0;
}

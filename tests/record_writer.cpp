// Stores resume records from a process of its own, for the tests that end it or
// read what it printed:
//   record_writer loop ID FIRST   stores the test sets FIRST, FIRST+1, ... for ever,
//                                 printing each number once its record is stored
//   record_writer store-exit ID N stores test set N and reports it as a failed run
//                                 does, then ends with that run's status
//   record_writer hold PATH MS    opens the file as a virus scanner or a backup agent
//                                 may (others may read and write it, not delete or
//                                 rename it), prints "held", keeps it open for MS
//                                 milliseconds, then closes it and prints "released"
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "cli/console_printer.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "support/record_sets.h"
#include "upload/record.h"

using namespace hoistr;

namespace {

int hold(const std::string& path, int milliseconds) {
#ifdef _WIN32
  HANDLE file = CreateFileW(platform::windows::toWide(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    platform::writeStderr("open " + path + ": " + platform::windows::systemMessage(GetLastError()) +
                          "\n");
    return 1;
  }
#else
  int file = ::open(path.c_str(), O_RDONLY);
  if (file < 0) {
    platform::writeStderr("open " + path + " failed\n");
    return 1;
  }
#endif
  platform::writeStdout("held\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
#ifdef _WIN32
  CloseHandle(file);
#else
  ::close(file);
#endif
  platform::writeStdout("released\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    platform::writeStderr("usage: record_writer loop|store-exit|hold ID|PATH N\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "hold") return hold(argv[2], std::atoi(argv[3]));
  const std::string id = argv[2];
  const uint64_t n = std::strtoull(argv[3], nullptr, 10);
  platform::FileSystem& files = platform::realFileSystem();
  upload::RecordedParts parts;

  if (mode == "store-exit") {
    parts.replace(testing::recordSet(id, n));
    auto [name, err] = upload::storeUploadedParts(files, id, parts);
    cli::ConsolePrinter printer(platform::stdoutTerminal());
    if (err.ok()) {
      printer.recordStored(name);
    } else {
      printer.recordNotStored(err);
    }
    platform::exitProcess(1);
  }
  if (mode != "loop") return 2;
  for (uint64_t i = n;; ++i) {
    parts.replace(testing::recordSet(id, i));
    auto [name, err] = upload::storeUploadedParts(files, id, parts);
    if (!err.ok()) {
      platform::writeStderr(err.message() + "\n");
      return 1;
    }
    platform::writeStdout(std::to_string(i) + "\n");
  }
}

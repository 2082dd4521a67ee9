// Stores resume records from a process of its own, for the tests that end it or
// read what it printed:
//   record_writer loop ID FIRST   stores the test sets FIRST, FIRST+1, ... for ever,
//                                 printing each number once its record is stored
//   record_writer store-exit ID N stores test set N and reports it as a failed run
//                                 does, then ends with that run's status
#include <cstdlib>
#include <string>

#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "support/record_sets.h"
#include "upload/console_printer.h"
#include "upload/record.h"

using namespace hoistr;

int main(int argc, char** argv) {
  if (argc != 4) {
    platform::writeStderr("usage: record_writer loop|store-exit ID N\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string id = argv[2];
  const uint64_t n = std::strtoull(argv[3], nullptr, 10);
  platform::FileSystem& files = platform::realFileSystem();
  upload::RecordedParts parts;

  if (mode == "store-exit") {
    parts.replace(testing::recordSet(id, n));
    auto [name, err] = upload::storeUploadedParts(files, id, parts);
    upload::ConsolePrinter printer(platform::stdoutTerminal());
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

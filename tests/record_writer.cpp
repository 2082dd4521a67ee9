// Stores resume records from a process of its own, for the tests that end it or
// read what it printed:
//   record_writer loop ID FIRST   stores the test sets FIRST, FIRST+1, ... for ever,
//                                 printing each number once its record is stored
//   record_writer store-exit ID N stores test set N as a failed run does, then ends
#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "support/record_sets.h"
#include "upload/record.h"

using namespace hoistr;

int main(int argc, char** argv) {
  if (argc != 4) {
    platform::writeStderr("usage: record_writer loop|store-exit ID N\n");
    return 2;
  }
  const std::string mode = argv[1];
  upload::UploadCmd cmd;
  cmd.UploadID = argv[2];
  const uint64_t n = std::strtoull(argv[3], nullptr, 10);

  if (mode == "store-exit") {
    cmd.UploadedParts = testing::recordSet(cmd.UploadID, n);
    upload::storeUploadProgressAndExit(cmd);
  }
  if (mode != "loop") return 2;
  for (uint64_t i = n;; ++i) {
    cmd.UploadedParts = testing::recordSet(cmd.UploadID, i);
    auto [name, err] = upload::storeUploadedParts(cmd);
    if (!err.ok()) {
      platform::writeStderr(err.message() + "\n");
      return 1;
    }
    platform::writeStdout(std::to_string(i) + "\n");
  }
}

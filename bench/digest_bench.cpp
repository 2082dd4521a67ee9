// Prints the digest text of a file as the upload computes its whole-file digest,
// for bench/digest.sh to time against `openssl dgst -sha256`.
#include <string>

#include "platform/file.h"
#include "platform/process.h"
#include "upload/digest.h"
#include "upload/progress.h"

using namespace hoistr;

int main(int argc, char** argv) {
  if (argc != 2) {
    platform::writeStderr("usage: digest_bench FILE\n");
    return 2;
  }
  auto file = platform::File::open(argv[1]);
  if (!file) {
    platform::writeStderr(file.error().message() + "\n");
    return 1;
  }
  upload::NoProgress progress;
  auto digest = upload::computeFileDigest(*file, progress);
  if (!digest) {
    platform::writeStderr(digest.error().message() + "\n");
    return 1;
  }
  platform::writeStdout(*digest + "\n");
  return 0;
}

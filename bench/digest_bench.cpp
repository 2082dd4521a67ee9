// Prints the digest text of a file as the upload's digest pass computes it, with
// every part's digest beside it, for bench/digest.sh and bench/upload.sh to time
// against `openssl dgst -sha256`.
#include <string>

#include "platform/file.h"
#include "platform/process.h"
#include "upload/digest.h"
#include "upload/progress.h"
#include "upload/upload_cmd.h"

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
  auto digests = upload::computeFileDigest(*file, upload::kPartSize, progress);
  if (!digests) {
    platform::writeStderr(digests.error().message() + "\n");
    return 1;
  }
  platform::writeStdout(digests->file + "\n");
  return 0;
}

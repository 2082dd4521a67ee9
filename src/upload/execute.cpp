#include "console/text.h"
#include "platform/process.h"
#include "upload/upload_cmd.h"

namespace hoistr::upload {

void UploadCmd::Execute() {
  console::print("[!] Uploading is not available in this build\n");
  platform::exitProcess(1);
}

}  // namespace hoistr::upload

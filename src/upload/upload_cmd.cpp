#include "upload/upload_cmd.h"

namespace hoistr::upload {

std::string partKey(const Part& part) {
  return part.UploadID + "-" + part.FileDigest + "-" + part.Digest;
}

}  // namespace hoistr::upload

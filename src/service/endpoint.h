// Endpoint names the upload that the service requests address: the service's base
// URL, the upload ID and the path of the file whose base name the part uploads
// carry. A plain value, read-only once made; safe to share between threads.
#pragma once

#include <string>

namespace hoistr::service {

struct Endpoint {
  std::string ApiURL;  // used unchanged: no slash added or removed
  std::string UploadID;
  std::string Filepath;  // as the user wrote it
};

}  // namespace hoistr::service

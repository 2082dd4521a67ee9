// The program's front end: defines the options, parses and checks the command
// line, prints the usage text and option errors, and builds the upload command.
// Runs on the main thread only.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "upload/upload_cmd.h"

namespace hoistr::cli {

// Build-time texts shown in the version line and the default service address.
struct BuildInfo {
  std::string version;
  std::string commit;
  std::string defaultURL;
};
const BuildInfo& buildInfo();

// Parses and checks the argument vector (program path first). Either a filled
// command, ready for Execute, or the exit status the front end ends with after
// printing what it had to print (0 after a help request, 1 after an option error).
std::variant<std::unique_ptr<upload::UploadCmd>, int> parseCommandLine(
    const std::vector<std::string>& args);

}  // namespace hoistr::cli

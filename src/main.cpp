#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "cli/front_end.h"
#include "platform/process.h"
#include "upload/startup.h"

int main(int argc, char** argv) {
  hoistr::platform::ignoreBrokenPipes();
  hoistr::upload::startUp();
  std::vector<std::string> args(argv, argv + argc);
  auto outcome = hoistr::cli::parseCommandLine(args);
  if (const int* status = std::get_if<int>(&outcome)) hoistr::platform::exitProcess(*status);
  std::get<std::unique_ptr<hoistr::upload::UploadCmd>>(outcome)->Execute();
}

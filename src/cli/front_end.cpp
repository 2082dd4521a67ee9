#include "cli/front_end.h"

#include <cstdarg>

#include "cli/options.h"
#include "console/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/quote.h"
#include "platform/strings.h"

namespace hoistr::cli {
namespace {

constexpr const char* kUsageText =
    "\nUsage: hoistr -u=[ID] [OPTIONS] [FILE]\n\n"
    "Upload a file to the Norvane Upload Service.\n\n"
    "Provide the upload ID as the --upload-id option and the path to the file as the final "
    "argument.\n\n"
    "Example:\n\n"
    "    $ hoistr -u abcd123-... /tmp/myfile.tar.gz";

void printUsage(const OptionSet& options) {
  const BuildInfo& build = buildInfo();
  platform::writeStderr(
      std::string(kUsageText) + "\n\nOptions:\n" + options.listing() +
      format("\nVersion: %s | Build: %s\n", build.version.c_str(), build.commit.c_str()));
}

// The message between two light separators; a line end is added when missing.
void printOptionsError(const char* fmt, ...) HOISTR_PRINTF_FORMAT(1, 2);
void printOptionsError(const char* fmt, ...) {
  std::string withEnd = fmt;
  if (!withEnd.ends_with('\n')) withEnd += '\n';
  va_list args;
  va_start(args, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::string message = vformat(withEnd.c_str(), args);
#pragma GCC diagnostic pop
  va_end(args);
  console::print(std::string(console::kLightSeparator) + message +
                 std::string(console::kLightSeparator));
}

}  // namespace

const BuildInfo& buildInfo() {
  static const BuildInfo info{HOISTR_BUILD_VERSION, HOISTR_BUILD_COMMIT, HOISTR_API_DEFAULT_URL};
  return info;
}

std::variant<std::unique_ptr<upload::UploadCmd>, int> parseCommandLine(
    const std::vector<std::string>& args) {
  OptionSet options;
  options.addText("upload-id", 'u', "", "The Upload ID");
  options.addInt("workers", 'w', platform::availableProcessors(), "Number of parallel workers");
  options.addText("url", 0, buildInfo().defaultURL, "The API URL", /*hidden=*/true);

  OptionSet::Outcome parsed = options.parse(args);
  if (parsed.help) {
    printUsage(options);
    return 0;
  }
  auto optionError = [&](const std::string& message) {
    printOptionsError("%s", message.c_str());
    printUsage(options);
    return 1;
  };
  if (parsed.error) return optionError("[!] " + *parsed.error);
  if (parsed.positionals.size() < 2) return optionError("[!] Path to the file is missing");
  if (parsed.positionals.size() > 2) {
    return optionError("[!] Please pass only a single file to the command");
  }
  const std::string& filepath = parsed.positionals.back();
  Result<bool> exists = platform::pathExists(filepath);
  if (!exists) {
    return optionError(format("[!] Error reading file %s: %s", quote(filepath).c_str(),
                              exists.error().message().c_str()));
  }
  if (!*exists) {
    return optionError(format("[!] File %s does not exist", quote(filepath).c_str()));
  }
  const std::string& uploadID = options.text("upload-id");
  if (uploadID.empty()) return optionError("[!] The --upload-id option is missing");
  // With no worker slot no part could ever be sent.
  if (options.integer("workers") < 1) {
    return optionError("[!] The --workers option must be at least 1");
  }

  size_t slash = uploadID.rfind('/');
  return std::make_unique<upload::UploadCmd>(upload::UploadSettings{
      .UploadID = slash == std::string::npos ? uploadID : uploadID.substr(slash + 1),
      .Filepath = filepath,
      .ApiURL = options.text("url"),
      .NumWorkers = options.integer("workers"),
  });
}

}  // namespace hoistr::cli

/*
 * Serves the FileSystem interface from the operating system, through the functions on whole files
 * and File.
 */
#include "platform/file_system.h"

#include "platform/files.h"

namespace hoistr::platform {
namespace {

class RealFileSystem final : public FileSystem {
 public:
  Result<bool> exists(const std::string& path) override { return pathExists(path); }
  Result<std::string> readWholeFile(const std::string& path) override {
    // Qualified, since the bare name would find this method and call itself.
    return platform::readWholeFile(path);
  }
  Error replaceFile(const std::string& path, std::string_view content) override {
    return platform::replaceFile(path, content);
  }
  Result<std::unique_ptr<InputFile>> openForReading(const std::string& path) override {
    Result<File> file = File::open(path);
    if (!file) return fail(file.error());
    return std::make_unique<File>(std::move(*file));
  }
};

}  // namespace

FileSystem& realFileSystem() {
  // Built at the first call, which C++ guards against threads arriving together.
  static RealFileSystem files;
  return files;
}

}  // namespace hoistr::platform

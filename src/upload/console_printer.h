// ConsolePrinter shows a run on the console: every line the program prints about
// an upload, the whole-file bar and the pool of part bars. It writes to the
// terminal it is given (standard output in the program), each message in one
// write. Safe from the threads UploadEvents names.
#pragma once

#include <memory>
#include <mutex>

#include "console/bar_pool.h"
#include "platform/printf_format.h"
#include "platform/terminal.h"
#include "upload/events.h"

namespace hoistr::upload {

class ConsolePrinter final : public UploadEvents {
 public:
  explicit ConsolePrinter(platform::Terminal& terminal);

  void uploadMissing(const std::string& uploadID, const Error& cause) override;
  void runStarted(const UploadSettings& settings) override;
  void fileNotOpened(const Error& cause) override;
  void fileNotSized(const Error& cause) override;
  console::ProgressBar& fileDigestStarted(int64_t size) override;
  void fileDigestFailed(const Error& cause) override;
  void fileDigestDone(const std::string& digest) override;
  void recordNotLoaded(const Error& cause) override;
  void partsStarting(int64_t parts, int64_t workers) override;
  std::shared_ptr<console::ProgressBar> partQueued(int64_t partNr, int64_t size) override;
  void partActive(int64_t partNr, const std::shared_ptr<console::ProgressBar>& bar) override;
  void partSkipped(int64_t partNr, console::ProgressBar& bar) override;
  void partFailed(int64_t partNr, console::ProgressBar& bar) override;
  void partEnded(int64_t partNr, console::ProgressBar& bar) override;
  void partNotRead(const Error& cause) override;
  void partNotStarted(int64_t partNr, const std::string& whatRanOut) override;
  void partsEnded() override;
  void partsFailed(const std::vector<std::string>& failures) override;
  void recordStored(const std::string& fileName) override;
  void recordNotStored(const Error& cause) override;
  void finalizing() override;
  void finalizeNoResponse(const std::string& cause) override;
  void finalizeRefused(const std::string& statusText) override;
  void finalizeUnreadable(const std::string& cause) override;
  void finalized(const std::string& downloadURL, const std::string& token) override;
  void interrupted() override;

 private:
  void printf(const char* format, ...) HOISTR_PRINTF_FORMAT(2, 3);

  platform::Terminal& terminal_;
  // Driver thread only.
  std::shared_ptr<console::ProgressBar> fileBar_;
  // Safe from any thread itself.
  console::BarPool pbpool_;
};

}  // namespace hoistr::upload

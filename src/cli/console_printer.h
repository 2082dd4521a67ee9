// ConsolePrinter shows a run on the console: every line the program prints about
// an upload, the whole-file bar and the pool of part bars, which it owns. It
// writes to the terminal it is given (standard output in the program), each
// message in one write. Safe from the threads UploadEvents names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/bar_pool.h"
#include "console/progress_bar.h"
#include "platform/printf_format.h"
#include "platform/terminal.h"
#include "upload/events.h"

namespace hoistr::cli {

class ConsolePrinter final : public upload::UploadEvents {
 public:
  explicit ConsolePrinter(platform::Terminal& terminal);

  void uploadMissing(const std::string& uploadID, const Error& cause) override;
  void runStarted(const upload::UploadSettings& settings) override;
  void fileNotOpened(const Error& cause) override;
  void fileNotSized(const Error& cause) override;
  void fileDigestStarted(int64_t size) override;
  void fileHashed(int64_t bytes) override;
  void fileDigestFailed(const Error& cause) override;
  void fileDigestDone(const std::string& digest) override;
  void recordNotLoaded(const Error& cause) override;
  void partsStarting(int64_t parts, int64_t workers) override;
  void partQueued(int64_t partNr, int64_t size) override;
  void partActive(int64_t partNr) override;
  void partSent(int64_t partNr, int64_t bytes) override;
  void partSkipped(int64_t partNr) override;
  void partFailed(const upload::PartFailure& failure) override;
  void partEnded(int64_t partNr) override;
  void partNotStarted(int64_t partNr, const std::string& whatRanOut) override;
  void partsEnded() override;
  void partsFailed(const std::vector<upload::PartFailure>& failures) override;
  void partsNotSent(int64_t count) override;
  void fileChanged(const Error& how) override;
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
  // The part's bar; empty for a part that was not announced or has none yet.
  const std::shared_ptr<console::ProgressBar>& partBar(int64_t partNr) const;

  platform::Terminal& terminal_;
  // Driver thread only.
  std::shared_ptr<console::ProgressBar> fileBar_;
  // The part bars, part n at index n - 1: sized by partsStarting on the driver's
  // thread before any part task starts, never resized while tasks run. Each slot
  // is then touched only by its part's thread, so a count needs no lock.
  std::vector<std::shared_ptr<console::ProgressBar>> partBars_;
  // Safe from any thread itself.
  console::BarPool pbpool_;
};

}  // namespace hoistr::cli

// Every line that a run prints is written here.
#include "cli/console_printer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <iterator>

#include "console/text.h"
#include "platform/quote.h"
#include "platform/strings.h"

namespace hoistr::cli {

using console::kHeavySeparator;
using console::kLightSeparator;

ConsolePrinter::ConsolePrinter(platform::Terminal& terminal)
    : terminal_(terminal), pbpool_(terminal, std::chrono::milliseconds(200)) {}

void ConsolePrinter::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  terminal_.write(text);
}

void ConsolePrinter::uploadMissing(const std::string& uploadID, const Error& cause) {
  std::string text =
      hoistr::format("[!] The upload with ID %s does not exist\n", quote(uploadID).c_str());
  if (!cause.ok()) text += hoistr::format("Error: %s\n", cause.message().c_str());
  terminal_.write(text);
}

void ConsolePrinter::runStarted(const upload::UploadSettings& settings) {
  terminal_.write(std::string(kHeavySeparator) + "Upload ID: " + settings.UploadID + "\n" +
                  std::string(kLightSeparator) + "File:      " + settings.Filepath + "\n" +
                  std::string(kHeavySeparator) + "\nComputing SHA256 digest\n" +
                  std::string(kLightSeparator));
}

void ConsolePrinter::fileNotOpened(const Error& cause) {
  printf("[!] Error opening file: %s", cause.message().c_str());
}

void ConsolePrinter::fileNotSized(const Error& cause) {
  printf("[!] Error getting file information: %s\n", cause.message().c_str());
}

void ConsolePrinter::fileDigestStarted(int64_t size) {
  fileBar_ = console::newProgressBar("", size, terminal_);
  fileBar_->start();
}

void ConsolePrinter::fileHashed(int64_t bytes) {
  fileBar_->add(bytes);
}

void ConsolePrinter::fileDigestFailed(const Error& cause) {
  // Ends the bar's redraws without a final line, so no redraw can land after the
  // message; the message continues the bar's row.
  fileBar_.reset();
  printf("[!] Error computing digest: %s\n", cause.message().c_str());
}

void ConsolePrinter::fileDigestDone(const std::string& digest) {
  fileBar_->finish();
  fileBar_.reset();
  printf("------ %s --------\n", digest.c_str());
}

void ConsolePrinter::recordNotLoaded(const Error& cause) {
  printf("[!] Failed to load previously uploaded parts: %s\n", cause.message().c_str());
}

void ConsolePrinter::partsStarting(int64_t parts, int64_t workers) {
  partBars_.assign(static_cast<size_t>(std::max<int64_t>(parts, 0)), nullptr);
  terminal_.write(hoistr::format("\nUploading the file in %" PRId64 " parts with %" PRId64
                                 " workers\n",
                                 parts, workers) +
                  std::string(kLightSeparator));
  // Without a console to draw on the run goes on all the same, without part bars.
  (void)pbpool_.start();
}

const std::shared_ptr<console::ProgressBar>& ConsolePrinter::partBar(int64_t partNr) const {
  static const std::shared_ptr<console::ProgressBar> none;
  if (partNr < 1 || partNr > std::ssize(partBars_)) return none;
  return partBars_[static_cast<size_t>(partNr - 1)];
}

void ConsolePrinter::partQueued(int64_t partNr, int64_t size) {
  if (partNr < 1 || partNr > std::ssize(partBars_)) return;
  auto bar = console::newProgressBar(hoistr::format("Part %-4" PRId64, partNr), size, terminal_);
  bar->turnCountersOff();
  partBars_[static_cast<size_t>(partNr - 1)] = std::move(bar);
}

void ConsolePrinter::partActive(int64_t partNr) {
  if (const auto& bar = partBar(partNr)) pbpool_.add(bar);
}

void ConsolePrinter::partSent(int64_t partNr, int64_t bytes) {
  if (const auto& bar = partBar(partNr)) bar->add(bytes);
}

void ConsolePrinter::partSkipped(int64_t partNr) {
  if (const auto& bar = partBar(partNr)) {
    bar->setPrefix(hoistr::format("Part %-4" PRId64 "[SKIPPED] ", partNr));
    (void)bar->setGlyphs("[x>.]");
  }
}

void ConsolePrinter::partFailed(const upload::PartFailure& failure) {
  // Only a failed send marks the bar; a part that failed before it keeps its
  // plain prefix.
  if (!failure.inSend) return;
  if (const auto& bar = partBar(failure.partNr)) {
    bar->setPrefix(hoistr::format("Part %-4" PRId64 "[ERROR] ", failure.partNr));
  }
}

void ConsolePrinter::partEnded(int64_t partNr) {
  if (const auto& bar = partBar(partNr)) bar->finish();
}

void ConsolePrinter::partNotStarted(int64_t partNr, const std::string& whatRanOut) {
  (void)pbpool_.stop();
  printf("[!] Ran out of %s for part %" PRId64 ": it and the parts after it were not sent\n",
         whatRanOut.c_str(), partNr);
}

void ConsolePrinter::partsEnded() {
  (void)pbpool_.stop();
}

void ConsolePrinter::partsFailed(const std::vector<upload::PartFailure>& failures) {
  std::string text = hoistr::format("\n[ERROR] Failed to upload %zu parts\n", failures.size());
  text += kLightSeparator;
  for (const upload::PartFailure& failure : failures) {
    text += hoistr::format("* Uploading part %" PRId64 " failed: %s\n", failure.partNr,
                           failure.error.message().c_str());
  }
  terminal_.write(text);
}

void ConsolePrinter::partsNotSent(int64_t count) {
  printf("%" PRId64 " parts were not sent: the service could not be reached\n", count);
}

void ConsolePrinter::fileChanged(const Error& how) {
  printf("[!] File changed after it was hashed: %s\n", how.message().c_str());
}

void ConsolePrinter::recordStored(const std::string& fileName) {
  std::string notice =
      hoistr::format("------ Upload metadata stored to %s -----\n\n", fileName.c_str());
  notice += kHeavySeparator;
  notice += "\n             Run the command again to retry uploading failed parts\n";
  notice += kHeavySeparator;
  terminal_.write(notice);
}

void ConsolePrinter::recordNotStored(const Error&) {
  terminal_.write("[!] Error storing metadata about successfully uploaded parts\n");
}

void ConsolePrinter::finalizing() {
  terminal_.write("\nFinalizing the file\n" + std::string(kLightSeparator));
}

void ConsolePrinter::finalizeNoResponse(const std::string& cause) {
  printf("Failed to get HTTP response: %s\n", cause.c_str());
}

void ConsolePrinter::finalizeRefused(const std::string& statusText) {
  printf("Error when finalizing the file: %s\n", statusText.c_str());
}

void ConsolePrinter::finalizeUnreadable(const std::string& cause) {
  terminal_.write("File successfully uploaded and finalized\n");
  printf("Error loading service JSON response: %s\n", cause.c_str());
}

void ConsolePrinter::finalized(const std::string& downloadURL, const std::string& token) {
  terminal_.write("File successfully uploaded and finalized\n");
  printf("URL: %s\n", downloadURL.c_str());
  printf("Token: %s\n", token.c_str());
}

void ConsolePrinter::interrupted() {
  (void)pbpool_.stop();
  terminal_.write("\nExiting...\n");
}

}  // namespace hoistr::cli

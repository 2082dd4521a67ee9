#include <cinttypes>
#include <cmath>
#include <thread>

#include "console/progress_bar.h"
#include "console/text.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "upload/digest.h"
#include "upload/part_buffer.h"
#include "upload/part_task.h"
#include "upload/record.h"
#include "upload/run_state.h"
#include "upload/service.h"
#include "upload/startup.h"
#include "upload/upload_cmd.h"
#include "upload/url.h"

namespace hoistr::upload {
namespace {

constexpr int64_t kPartSize = 52'428'800;

// The interrupt notification, made at process start; until the part phase arms
// it the signals keep their default reaction.
platform::InterruptNotification& cancel() {
  static platform::InterruptNotification notification;
  return notification;
}

}  // namespace

void startUp() {
  cancel();
  initHttpClient();
}

void UploadCmd::Execute() {
  using console::print;
  using console::printf;

  ExistsOutcome exists = uploadExists(*this);
  if (!exists.exists) {
    printf("[!] The upload with ID %s does not exist\n", console::quote(UploadID).c_str());
    if (!exists.error.ok()) printf("Error: %s\n", exists.error.message().c_str());
    platform::exitProcess(1);
  }

  // Made once and never destroyed: part tasks and the watcher use it until the
  // process ends, which no exit waits for.
  RunState& run = *new RunState(NumWorkers, kPartSize);

  print(std::string(console::kHeavySeparator) + "Upload ID: " + UploadID + "\n" +
        std::string(console::kLightSeparator) + "File:      " + Filepath + "\n" +
        std::string(console::kHeavySeparator) + "\nComputing SHA256 digest\n" +
        std::string(console::kLightSeparator));

  // Stays open until the process ends.
  Result<platform::File> opened = platform::File::open(Filepath);
  if (!opened) {
    printf("[!] Error opening file: %s", opened.error().message().c_str());
    platform::exitProcess(1);
  }
  platform::File& file = *new platform::File(std::move(*opened));

  Result<int64_t> size = file.size();
  if (!size) {
    printf("[!] Error getting file information: %s\n", size.error().message().c_str());
    platform::exitProcess(1);
  }

  auto fileBar = console::newProgressBar("", *size);
  fileBar->start();
  Result<std::string> digest = computeFileDigest(file, *fileBar);
  if (!digest) {
    // Ends the bar's redraws without a final line, so no redraw can land after
    // the message; the message continues the bar's row.
    fileBar.reset();
    printf("[!] Error computing digest: %s\n", digest.error().message().c_str());
    platform::exitProcess(1);
  }
  run.fileDigest = *digest;
  fileBar->finish();
  printf("------ %s --------\n", run.fileDigest.c_str());

  const auto announcedParts =
      static_cast<int64_t>(std::ceil(static_cast<double>(*size) / kPartSize));

  if (Error loaded = loadUploadedParts(*this); !loaded.ok()) {
    printf("[!] Failed to load previously uploaded parts: %s\n", loaded.message().c_str());
  }

  printf("\nUploading the file in %" PRId64 " parts with %" PRId64 " workers\n", announcedParts,
         NumWorkers);
  print(console::kLightSeparator);

  (void)file.seek(0);

  (void)run.pbpool.start();

  cancel().arm();
  std::thread([&run] {
    cancel().wait();
    (void)run.pbpool.stop();
    console::print("\nExiting...\n");
    platform::exitProcess(1);
  }).detach();

  int64_t partNr = 1;
  for (int64_t offset = 0; offset < *size; offset += kPartSize, ++partNr) {
    int64_t partSize = std::min(kPartSize, *size - offset);
    // Read ahead of the free worker slots by at most one part: NumWorkers + 1
    // parts in memory at most, in blocks that go from part to part.
    run.tasks.waitUntilNoneWaiting();
    Result<PartBuffer> part = readPart(file, partSize, run.partStorage);
    if (!part) {
      (void)run.pbpool.stop();
      printf("%s\n", part.error().message().c_str());
      platform::exitProcess(1);
    }
    run.tasks.started();
    std::thread(partTask, std::ref(*this), std::ref(run), partNr, std::move(*part), partSize)
        .detach();
  }

  run.tasks.waitUntilAllEnded();
  (void)run.pbpool.stop();

  if (std::vector<std::string> failures = run.partFailures.all(); !failures.empty()) {
    printf("\n[ERROR] Failed to upload %zu parts\n", failures.size());
    std::string list(console::kLightSeparator);
    for (const auto& failure : failures) list += "* " + failure;
    print(list);
    storeUploadProgressAndExit(*this);
  }

  print("\nFinalizing the file\n" + std::string(console::kLightSeparator));
  FinalizeOutcome finalized = finalizeUpload(*this, run.fileDigest);
  switch (finalized.kind) {
    case FinalizeOutcome::NoResponse:
      printf("Failed to get HTTP response: %s\n", finalized.text.c_str());
      storeUploadProgressAndExit(*this);
    case FinalizeOutcome::Refused:
      printf("Error when finalizing the file: %s\n", finalized.text.c_str());
      storeUploadProgressAndExit(*this);
    case FinalizeOutcome::Unreadable:
      print("File successfully uploaded and finalized\n");
      printf("Error loading service JSON response: %s\n", finalized.text.c_str());
      platform::exitProcess(1);
    case FinalizeOutcome::Finalized:
      break;
  }
  print("File successfully uploaded and finalized\n");
  // The download address is shown without the password the service URL may hold.
  printf("URL: %s/d/%s\n", redactPassword(ApiURL).c_str(), finalized.slug.value_or("").c_str());
  printf("Token: %s\n", finalized.token.value_or("").c_str());
  platform::exitProcess(0);
}

}  // namespace hoistr::upload

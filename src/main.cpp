#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "cli/console_printer.h"
#include "cli/front_end.h"
#include "console/bar_pool.h"
#include "platform/file_system.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "service/curl_transport.h"
#include "service/service.h"
#include "upload/context.h"
#include "upload/interrupt_watcher.h"

using namespace hoistr;

namespace {

// An exception that nothing caught: the console gets its line wrapping back
// before the process aborts.
[[noreturn]] void onTerminate() {
  console::giveConsoleBack();
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignoreBrokenPipes();
  std::set_terminate(onTerminate);
  // Made before any other thread exists; the signals keep their default reaction
  // until the part phase arms it.
  static platform::InterruptNotification cancel;
  if (Error curl = service::initCurl(); !curl.ok()) {
    platform::writeStdout("[!] " + curl.message() + "\n");
    platform::exitProcess(1);
  }

  std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  auto outcome = cli::parseCommandLine(args);
  if (const int* status = std::get_if<int>(&outcome)) platform::exitProcess(*status);
  upload::UploadCmd& cmd = *std::get<std::unique_ptr<upload::UploadCmd>>(outcome);

  std::unique_ptr<service::Transport> transport =
      service::newCurlTransport(service::transportSettingsFromEnvironment(service::userAgent()));
  upload::ProcessInterruptWatcher watcher(cancel);
  upload::Context context{*transport, platform::stdoutTerminal(), platform::realFileSystem(),
                          watcher};
  cli::ConsolePrinter printer(context.terminal);
  // Part tasks may still run when a run ends early: nothing waits for them.
  platform::exitProcess(cmd.Execute(context, printer));
}

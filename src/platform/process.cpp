#include "platform/process.h"

#include <cstdlib>
#include <mutex>

#include "platform/stream_write.h"

namespace hoistr::platform {
namespace {

std::mutex& stdoutLock() {
  static std::mutex m;
  return m;
}

std::mutex& stderrLock() {
  static std::mutex m;
  return m;
}

}  // namespace

void writeStdout(std::string_view text) {
  std::lock_guard lock(stdoutLock());
  detail::writeWhole(detail::Stream::Output, text);
}

void writeStderr(std::string_view text) {
  std::lock_guard lock(stderrLock());
  detail::writeWhole(detail::Stream::Error, text);
}

void exitProcess(int status) {
  // Never unlocked: whoever comes second waits here until the first has ended us.
  static std::mutex gate;
  gate.lock();
  // Holding the stream locks means no write is half done when the process goes.
  stdoutLock().lock();
  stderrLock().lock();
  std::_Exit(status);
}

}  // namespace hoistr::platform

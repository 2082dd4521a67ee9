#include "platform/process.h"

#include <cstdlib>
#include "platform/stream_write.h"
#include "platform/thread_annotations.h"

namespace hoistr::platform {
namespace {

// Each stream's lock keeps one write whole against another thread's.
Mutex& stdoutLock() {
  static Mutex m;
  return m;
}

Mutex& stderrLock() {
  static Mutex m;
  return m;
}

}  // namespace

void writeStdout(std::string_view text) {
  MutexLock lock(stdoutLock());
  detail::writeWhole(detail::Stream::Output, text);
}

void writeStderr(std::string_view text) {
  MutexLock lock(stderrLock());
  detail::writeWhole(detail::Stream::Error, text);
}

void exitProcess(int status) {
  // Never unlocked: whoever comes second waits here until the first has ended us.
  static Mutex gate;
  gate.lock();
  // Holding the stream locks means no write is half done when the process goes.
  stdoutLock().lock();
  stderrLock().lock();
  std::_Exit(status);
}

}  // namespace hoistr::platform

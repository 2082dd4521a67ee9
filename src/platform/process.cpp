#include "platform/process.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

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

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writeStdout(std::string_view text) {
  std::lock_guard lock(stdoutLock());
  writeAll(STDOUT_FILENO, text);
}

void writeStderr(std::string_view text) {
  std::lock_guard lock(stderrLock());
  writeAll(STDERR_FILENO, text);
}

void exitProcess(int status) {
  // Never unlocked: whoever comes second waits here until the first has ended us.
  static std::mutex gate;
  gate.lock();
  // Holding the stream locks means no write is half done when the process goes.
  stdoutLock().lock();
  stderrLock().lock();
  ::_exit(status);
}

int64_t availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace hoistr::platform

/*
 * Makes the system calls behind the process functions; writeWhole takes no lock itself, so its
 * callers must serialise it.
 */
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"
#include "platform/stream_write.h"

namespace hoistr::platform {

void detail::writeWhole(Stream stream, std::string_view text) {
  int fd = stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO;
  // One write may take only part of the text: 3 of 10 bytes leaves 7 for the next pass.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

int64_t availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // The affinity call fails where the kernel's CPU mask is wider than cpu_set_t; the online count
  // then stands in.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace hoistr::platform

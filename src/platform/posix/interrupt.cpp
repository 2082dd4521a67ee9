#include "platform/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

namespace hoistr::platform {
namespace {

int gWriteFd = -1;

void onSignal(int) {
  int saved = errno;
  char byte = 1;
  // A full pipe already holds a request; only the first one matters.
  [[maybe_unused]] ssize_t n = ::write(gWriteFd, &byte, 1);
  errno = saved;
}

}  // namespace

InterruptNotification::InterruptNotification() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  // The handler must never block, and a pipe full of earlier requests would hold a
  // blocking write inside it; the watcher's end stays blocking so that it can wait.
  int flags = ::fcntl(fds[1], F_GETFL);
  if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) std::abort();
  waitHandle_ = fds[0];
  gWriteFd = fds[1];
}

void InterruptNotification::arm() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void InterruptNotification::wait() {
  char byte;
  while (true) {
    ssize_t n = ::read(static_cast<int>(waitHandle_), &byte, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace hoistr::platform

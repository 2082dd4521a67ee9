/*
 * Uses one signal set for both halves: blocked signals stay pending until sigwait takes them.
 */
#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>

namespace hoistr::server {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void blockStopSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set = stopSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Call blockStopSignals first: an unblocked signal could take its default action and end the
// process before sigwait receives it.
int waitForStopSignal() {
  sigset_t set = stopSet();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace hoistr::server

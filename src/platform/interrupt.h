// InterruptNotification carries console interrupt and termination requests
// (SIGINT, SIGTERM, SIGHUP) to one waiting thread. Until arm() the process keeps
// the default reaction to those signals. After arm(), the signal handler only
// writes a byte to a pipe, so any thread may receive the signal; wait() returns on
// the first request. One object per process; arm() and wait() may be called from
// different threads.
#pragma once

namespace hoistr::platform {

class InterruptNotification {
 public:
  // Makes the notification; installs nothing yet. Aborts if no pipe can be made
  // whose write end never blocks.
  InterruptNotification();
  InterruptNotification(const InterruptNotification&) = delete;
  InterruptNotification& operator=(const InterruptNotification&) = delete;

  // Routes SIGINT, SIGTERM and SIGHUP to this notification.
  void arm();
  // Blocks until the first request after arm().
  void wait();

 private:
  int readFd_ = -1;
};

}  // namespace hoistr::platform

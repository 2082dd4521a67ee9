// InterruptNotification carries console interrupt and termination requests to
// one waiting thread: on POSIX the signals SIGINT, SIGTERM and SIGHUP; on Windows
// the console's Ctrl+C, Ctrl+Break, close and shutdown events. Until arm() the
// process keeps the default reaction to them. A Windows logoff event is let pass
// from the start: the system announces any user's logoff to every console
// process, and a run of another user (a scheduled task, a service) goes on. After arm(), the handler only
// notes the request (a byte written to a pipe, an event set), so any thread may
// receive it; wait() returns on the first request. One object per process; arm()
// and wait() may be called from different threads.
#pragma once

#include <cstdint>

namespace hoistr::platform {

class InterruptNotification {
 public:
  // Makes the notification; installs nothing yet. Aborts if no pipe can be made
  // whose write end never blocks (no event, on Windows).
  InterruptNotification();
  InterruptNotification(const InterruptNotification&) = delete;
  InterruptNotification& operator=(const InterruptNotification&) = delete;

  // Routes the requests to this notification.
  void arm();
  // Blocks until the first request after arm().
  void wait();

 private:
  // What wait() waits on: the pipe's read end, or the event's HANDLE.
  intptr_t waitHandle_ = -1;
};

}  // namespace hoistr::platform

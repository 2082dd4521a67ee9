// Context carries the parties outside the upload engine that a run talks to: the
// HTTP transport to the service, the terminal on standard output, the file
// system, and the watcher of interrupt requests. main makes the real ones; tests
// put fakes in their place. The context only refers to them: each must outlive
// every run that uses it. Each party says for itself which threads may use it.
#pragma once

#include <functional>

#include "platform/file_system.h"
#include "platform/terminal.h"
#include "service/transport.h"

namespace hoistr::upload {

// Tells the run about the first console interrupt or termination request once the
// part phase has begun.
class InterruptWatcher {
 public:
  virtual ~InterruptWatcher() = default;
  // From now on the first request calls onRequest on a thread of the watcher's
  // own; the real watcher then ends the process with status 1. Later requests
  // change nothing. Before arm, requests keep the platform's default reaction.
  virtual void arm(std::function<void()> onRequest) = 0;
};

struct Context {
  service::Transport& transport;
  platform::Terminal& terminal;
  platform::FileSystem& files;
  InterruptWatcher& interrupts;
};

}  // namespace hoistr::upload

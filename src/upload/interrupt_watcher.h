// The interrupt watcher of the program: on the first console interrupt or
// termination request after arm it lets the run report it, then ends the process
// with status 1 through the process's one exit gate. It writes no resume record.
#pragma once

#include "platform/interrupt.h"
#include "upload/context.h"

namespace hoistr::upload {

class ProcessInterruptWatcher final : public InterruptWatcher {
 public:
  // The notification is made at process start and outlives the watcher.
  explicit ProcessInterruptWatcher(platform::InterruptNotification& cancel) : cancel_(cancel) {}

  // When no thread can be started for the watcher, requests keep their default
  // reaction, which ends the process at once.
  void arm(std::function<void()> onRequest) override;

 private:
  platform::InterruptNotification& cancel_;
};

}  // namespace hoistr::upload

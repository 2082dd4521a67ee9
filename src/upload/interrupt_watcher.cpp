#include "upload/interrupt_watcher.h"

#include <system_error>
#include <thread>

#include "platform/process.h"

namespace hoistr::upload {

void ProcessInterruptWatcher::arm(std::function<void()> onRequest) {
  try {
    std::thread([this, onRequest = std::move(onRequest)] {
      cancel_.wait();
      onRequest();
      platform::exitProcess(1);
    }).detach();
  } catch (const std::system_error&) {
    return;
  }
  cancel_.arm();
}

}  // namespace hoistr::upload

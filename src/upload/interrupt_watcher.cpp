#include "upload/interrupt_watcher.h"

#include <exception>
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
  } catch (const std::exception&) {
    // No thread (std::system_error) or no memory for one (std::bad_alloc).
    return;
  }
  cancel_.arm();
}

}  // namespace hoistr::upload

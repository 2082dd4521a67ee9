#include "console/progress_bar.h"

namespace hoistr::console {

ProgressBar::ProgressBar(int64_t total) : total_(total) {}
ProgressBar::~ProgressBar() = default;

std::shared_ptr<ProgressBar> newProgressBar(std::string, int64_t total) {
  return std::make_shared<ProgressBar>(total);
}

std::shared_ptr<ProgressBar> newPlainBar(int64_t total) {
  return std::make_shared<ProgressBar>(total);
}

}  // namespace hoistr::console

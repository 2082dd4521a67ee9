// FakeTerminal stands in for the terminal on standard output in tests: a size
// the test sets (none: standard output is no terminal), a console mode that can
// refuse to change, and a record of every write, which tests can wait for. Safe
// from any thread. For test code only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/terminal.h"

namespace hoistr::platform {

class FakeTerminal : public Terminal {
 public:
  explicit FakeTerminal(std::optional<TerminalSize> size = TerminalSize{81, 25}) : size_(size) {}

  void setSize(std::optional<TerminalSize> size) {
    std::lock_guard lock(mu_);
    size_ = size;
  }
  void refuseModeChanges() {
    std::lock_guard lock(mu_);
    refuseModes_ = true;
  }

  Result<TerminalSize> size() override {
    {
      std::lock_guard lock(mu_);
      ++sizeQueries_;
    }
    written_.notify_all();
    std::lock_guard lock(mu_);
    if (!size_) return fail(Error("not a terminal"));
    return *size_;
  }
  Result<ConsoleMode> mode() override {
    std::lock_guard lock(mu_);
    if (!size_) return fail(Error("not a terminal"));
    return mode_;
  }
  Error setMode(ConsoleMode mode) override {
    std::lock_guard lock(mu_);
    if (!size_ || refuseModes_) return Error("mode refused");
    mode_ = mode;
    modeChanges_.push_back(mode.lineWrap);
    return Error::OK();
  }
  void write(std::string_view text) override {
    {
      std::lock_guard lock(mu_);
      writes_.emplace_back(text);
    }
    written_.notify_all();
  }

  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Everything written, in one text.
  std::string output() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }
  // The line-wrap flag of each successful mode change, in order.
  std::vector<bool> modeChanges() const {
    std::lock_guard lock(mu_);
    return modeChanges_;
  }
  bool lineWrap() const {
    std::lock_guard lock(mu_);
    return mode_.lineWrap;
  }
  // Waits until n writes have been made; false if that takes longer than any
  // working build could need.
  bool waitForWrites(size_t n) {
    std::unique_lock lock(mu_);
    return written_.wait_for(lock, std::chrono::seconds(60), [&] { return writes_.size() >= n; });
  }
  // The same for n queries of the size, which every composition makes.
  bool waitForSizeQueries(size_t n) {
    std::unique_lock lock(mu_);
    return written_.wait_for(lock, std::chrono::seconds(60), [&] { return sizeQueries_ >= n; });
  }
  size_t sizeQueries() const {
    std::lock_guard lock(mu_);
    return sizeQueries_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable written_;
  std::optional<TerminalSize> size_;
  bool refuseModes_ = false;
  ConsoleMode mode_;
  std::vector<bool> modeChanges_;
  std::vector<std::string> writes_;
  size_t sizeQueries_ = 0;
};

}  // namespace hoistr::platform

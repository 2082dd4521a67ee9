// FakeTerminal stands in for the terminal on standard output in tests: a size
// the test sets (none: standard output is no terminal), a console mode that can
// refuse to change, and a record of every write, which tests can wait for; a
// redraw is recorded as one write of the POSIX cursor move and the block, and its
// move on its own as well. It
// also knows which threads have called it and are still running, so that a test
// can see a drawing thread gone without waiting for anything. Safe from any
// thread. For test code only.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/terminal.h"
#include "platform/thread_annotations.h"

namespace hoistr::platform {

class FakeTerminal : public Terminal {
 public:
  explicit FakeTerminal(std::optional<TerminalSize> size = TerminalSize{81, 25}) : size_(size) {}

  void setSize(std::optional<TerminalSize> size) {
    MutexLock lock(mu_);
    size_ = size;
  }
  void refuseModeChanges() {
    MutexLock lock(mu_);
    refuseModes_ = true;
  }

  Result<TerminalSize> size() override {
    noteCaller();
    {
      MutexLock lock(mu_);
      ++sizeQueries_;
    }
    written_.signalAll();
    MutexLock lock(mu_);
    if (!size_) return fail(Error("not a terminal"));
    return *size_;
  }
  Result<ConsoleMode> mode() override {
    noteCaller();
    MutexLock lock(mu_);
    if (!size_) return fail(Error("not a terminal"));
    ConsoleMode shown = mode_;
    if (shown.input && inputHidesExtended_) *shown.input &= ~kExtendedBits;
    return shown;
  }
  // As a Windows console: no input word leaves the input mode as it is, and an
  // input word without the extended-flags bit leaves quick-edit and insert mode
  // as they are, after which the mode reads without those three bits.
  Error setMode(ConsoleMode mode) override {
    noteCaller();
    MutexLock lock(mu_);
    if (!size_ || refuseModes_) return Error("mode refused");
    std::optional<uint32_t> input = mode_.input;
    if (mode.input) {
      inputHidesExtended_ = (*mode.input & ConsoleMode::kExtendedFlags) == 0;
      input = inputHidesExtended_ ? (*mode.input & ~kExtendedBits) | (input.value_or(0) & kEditBits)
                                  : *mode.input;
    }
    mode_ = mode;
    mode_.input = input;
    modeChanges_.push_back(mode.lineWrap());
    return Error::OK();
  }
  void write(std::string_view text) override {
    noteCaller();
    {
      MutexLock lock(mu_);
      writes_.emplace_back(text);
    }
    written_.signalAll();
  }

  void redraw(int rowsUp, std::string_view block) override {
    {
      MutexLock lock(mu_);
      moves_.push_back(rowsUp);
    }
    write(cursorUpText(rowsUp) + std::string(block));
  }

  std::vector<std::string> writes() const {
    MutexLock lock(mu_);
    return writes_;
  }
  // Everything written, in one text.
  std::string output() const {
    MutexLock lock(mu_);
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }
  // The line-wrap flag of each successful mode change, in order.
  std::vector<bool> modeChanges() const {
    MutexLock lock(mu_);
    return modeChanges_;
  }
  bool lineWrap() const {
    MutexLock lock(mu_);
    return mode_.lineWrap();
  }
  // The mode as it is, input bits that a read would hide included.
  ConsoleMode currentMode() const {
    MutexLock lock(mu_);
    return mode_;
  }
  // The mode before the run. `inputSetWithoutExtendedFlags`: an earlier program
  // set the input mode without the extended-flags bit, so that reading it hides
  // the quick-edit and insert bits that `mode.input` holds.
  void setStartMode(ConsoleMode mode, bool inputSetWithoutExtendedFlags = false) {
    MutexLock lock(mu_);
    mode_ = mode;
    inputHidesExtended_ = inputSetWithoutExtendedFlags;
  }
  // The rows moved up by each redraw, in order.
  std::vector<int> moves() const {
    MutexLock lock(mu_);
    return moves_;
  }
  // Waits until n writes have been made; false if that takes longer than any
  // working build could need.
  bool waitForWrites(size_t n) {
    MutexLock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (writes_.size() < n) {
      if (!written_.waitUntil(mu_, deadline)) return writes_.size() >= n;
    }
    return true;
  }
  // The same for n queries of the size, which every composition makes.
  bool waitForSizeQueries(size_t n) {
    MutexLock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sizeQueries_ < n) {
      if (!written_.waitUntil(mu_, deadline)) return sizeQueries_ >= n;
    }
    return true;
  }
  size_t sizeQueries() const {
    MutexLock lock(mu_);
    return sizeQueries_;
  }
  // Threads other than the calling one that have called this terminal and have
  // not ended. A thread counts as ended once its thread-local objects are gone
  // (on Windows: once the system has ended it), which is before a join of it
  // returns.
  size_t otherLiveCallers() const {
#ifdef _WIN32
    MutexLock lock(callers_->mu);
    size_t live = 0;
    for (const auto& [id, handle] : callers_->threads) {
      if (id != GetCurrentThreadId() && WaitForSingleObject(handle, 0) == WAIT_TIMEOUT) ++live;
    }
    return live;
#else
    MutexLock lock(callers_->mu);
    return callers_->alive.size() - callers_->alive.count(std::this_thread::get_id());
#endif
  }

 private:
#ifdef _WIN32
  // A handle on each calling thread, which the system signals when the thread
  // ends. (Thread-local objects with destructors are not safe with mingw-w64's
  // threads: they may run after the thread's storage is gone.)
  struct Callers {
    Mutex mu;
    std::map<DWORD, HANDLE> threads GUARDED_BY(mu);
    ~Callers() NO_THREAD_SAFETY_ANALYSIS {
      for (const auto& [id, handle] : threads) CloseHandle(handle);
    }
  };

  void noteCaller() {
    DWORD id = GetCurrentThreadId();
    MutexLock lock(callers_->mu);
    if (callers_->threads.contains(id)) return;
    HANDLE handle = OpenThread(SYNCHRONIZE, FALSE, id);
    if (handle != nullptr) callers_->threads.emplace(id, handle);
  }
#else
  // Shared with the thread-local records of the calling threads, which may
  // outlive the terminal.
  struct Callers {
    Mutex mu;
    std::set<std::thread::id> alive GUARDED_BY(mu);
  };

  void noteCaller() {
    struct Seen {
      std::vector<std::weak_ptr<Callers> > terminals;
      ~Seen() {
        for (const auto& t : terminals) {
          if (auto callers = t.lock()) {
            MutexLock lock(callers->mu);
            callers->alive.erase(std::this_thread::get_id());
          }
        }
      }
    };
    static thread_local Seen seen;
    std::erase_if(seen.terminals, [](const auto& t) { return t.expired(); });
    for (const auto& t : seen.terminals) {
      if (t.lock() == callers_) return;
    }
    seen.terminals.push_back(callers_);
    MutexLock lock(callers_->mu);
    callers_->alive.insert(std::this_thread::get_id());
  }
#endif

  std::shared_ptr<Callers> callers_ = std::make_shared<Callers>();
  mutable Mutex mu_;
  CondVar written_;
  std::optional<TerminalSize> size_ GUARDED_BY(mu_);
  bool refuseModes_ GUARDED_BY(mu_) = false;
  static constexpr uint32_t kEditBits = ConsoleMode::kQuickEdit | ConsoleMode::kInsert;
  static constexpr uint32_t kExtendedBits = kEditBits | ConsoleMode::kExtendedFlags;
  ConsoleMode mode_ GUARDED_BY(mu_);
  bool inputHidesExtended_ GUARDED_BY(mu_) = false;
  std::vector<bool> modeChanges_ GUARDED_BY(mu_);
  std::vector<int> moves_ GUARDED_BY(mu_);
  std::vector<std::string> writes_ GUARDED_BY(mu_);
  size_t sizeQueries_ GUARDED_BY(mu_) = 0;
};

}  // namespace hoistr::platform

// Lock annotations that clang's -Wthread-safety checks: a field marked GUARDED_BY
// its lock may only be touched while that lock is held. Other compilers see
// nothing. Mutex and MutexLock are std::mutex and std::lock_guard with the
// annotations the analysis needs, CondVar a condition variable waited on with its
// Mutex held (as leveldb's port::CondVar); every lock of the program is a Mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define HOISTR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HOISTR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) HOISTR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY HOISTR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) HOISTR_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) HOISTR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) HOISTR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HOISTR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) HOISTR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TRY_ACQUIRE(...) HOISTR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS HOISTR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace hoistr {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// A condition variable waited on with a Mutex held (as absl's CondVar): the wait
// gives the Mutex up and has it again before it returns, so the analysis sees it
// held throughout. Wake-ups may be spurious: wait in a loop on the condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.m_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False once the deadline has passed.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.m_, std::adopt_lock);
    bool inTime = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return inTime;
  }
  void signal() { cv_.notify_one(); }
  void signalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace hoistr

// Lock annotations that clang's -Wthread-safety checks: a field marked GUARDED_BY
// its lock may only be touched while that lock is held. Other compilers see
// nothing. Mutex and MutexLock are std::mutex and std::lock_guard with the
// annotations the analysis needs; use them for locks that guard fields.
#pragma once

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

namespace hoistr {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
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

}  // namespace hoistr

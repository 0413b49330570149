// A mutex whose contract clang checks: members that it guards are marked TW_GUARDED_BY(mu_),
// functions that must be called with it held TW_REQUIRES(mu_) (the stores' "...Locked" functions),
// and clang's -Wthread-safety (on in the clang build) refuses an access without the lock. GCC
// ignores the marks.
//
// base::Mutex is a std::mutex that clang knows as a capability; base::MutexLock holds it for a
// scope (and can let it go and take it again, as std::unique_lock can). Both are BasicLockable,
// so std::condition_variable_any waits on either: a wait releases and retakes the mutex, which
// the analysis does not see and need not, since the lock is held again when the wait returns.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TW_THREAD_ANNOTATION(x)
#endif

#define TW_CAPABILITY(x) TW_THREAD_ANNOTATION(capability(x))
#define TW_SCOPED_CAPABILITY TW_THREAD_ANNOTATION(scoped_lockable)
#define TW_GUARDED_BY(x) TW_THREAD_ANNOTATION(guarded_by(x))
#define TW_PT_GUARDED_BY(x) TW_THREAD_ANNOTATION(pt_guarded_by(x))
#define TW_REQUIRES(...) TW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TW_EXCLUDES(...) TW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TW_ACQUIRE(...) TW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TW_RELEASE(...) TW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TW_TRY_ACQUIRE(...) TW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TW_ASSERT_CAPABILITY(x) TW_THREAD_ANNOTATION(assert_capability(x))
#define TW_RETURN_CAPABILITY(x) TW_THREAD_ANNOTATION(lock_returned(x))
// For the rare function whose locking the analysis cannot follow (say, a lock taken in one
// callback and released in another); say why beside it.
#define TW_NO_THREAD_SAFETY_ANALYSIS TW_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tarnwick::base {

class TW_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TW_ACQUIRE() { mu_.lock(); }
  void unlock() TW_RELEASE() { mu_.unlock(); }
  bool try_lock() TW_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the mutex where it cannot see it (a callback that
  // its owner documents as called with the mutex held).
  void AssertHeld() const TW_ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

// Holds `mu` from construction to the end of the scope; unlock() and lock() let it go and take
// it again in between (a wait on a condition variable does the same through them).
class TW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TW_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() TW_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() TW_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() TW_RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace tarnwick::base
